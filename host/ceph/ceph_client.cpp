#include "host/ceph/ceph_client.h"

#include "host/log.h"

#include <rados/librados.h>
#include <rbd/librbd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ceph {

namespace {

// An optional prefix that Image_Spec::parse strips; sizeof minus one leaves out the terminating
// NUL, giving its 7 characters.
const char URI_SCHEME[] = "ceph://";

// Finite defaults so that a dead monitor or OSD fails instead of hanging.
const std::pair<const char*, const char*> DEFAULT_OPTIONS[] = {
    {"client_mount_timeout", "15"},
    {"rados_mon_op_timeout", "30"},
    {"rados_osd_op_timeout", "120"},
    // A library client keeps quiet on stderr and makes no admin socket; its
    // failures are reported through the caller's log.
    {"log_to_stderr", "false"},
    {"err_to_stderr", "false"},
    {"log_file", ""},
    {"admin_socket", ""},
};

// Reads and writes longer than this go as pieces of this size at once.
const size_t IO_PIECE = size_t(1) << 20;

// Takes librados/librbd's negative errno as well as a positive one; for example -2 gives "No such
// file or directory (error 2)".
std::string error_text(int err) {
  if (err < 0) err = -err;
  return std::string(strerror(err)) + " (error " + std::to_string(err) + ")";
}

// Used only for snapshot names. It rejects the empty name and any name with '/' or '@'. For
// example, "rbd/img@a@b" yields snapshot "a@b", which fails here because the split is at the first
// '@'.
bool valid_name(std::string_view s) {
  return !s.empty() && s.find_first_of("/@") == std::string_view::npos;
}

// The option's value as text; false for objects, arrays and null.
bool option_text(const json_spirit::Value& v, std::string& out) {
  // Integers keep their sign by checking is_uint64 first. Reals go through std::to_string, so 1.5
  // becomes "1.500000".
  switch (v.type()) {
    case json_spirit::str_type:
    case json_spirit::secure_str_type:
      out.assign(v.get_text());
      return true;
    case json_spirit::bool_type:
      out = v.get_bool() ? "true" : "false";
      return true;
    case json_spirit::int_type:
      out = v.is_uint64() ? std::to_string(v.get_uint64()) : std::to_string(v.get_int64());
      return true;
    case json_spirit::real_type:
      out = std::to_string(v.get_real());
      return true;
    default:
      return false;
  }
}

// Overwrites the characters before clearing, so the buffer no longer holds the option value (which
// may be a key).
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

// ---------------------------------------------------------------- Image_Spec

bool Image_Spec::parse(std::string_view text, Image_Spec& spec, std::string* error) {
  auto bad = [&](const std::string& why) {
    if (error) *error = "invalid RBD image specification '" + std::string(text) + "': " + why;
    return false;
  };
  std::string_view s = text;
  if (s.compare(0, sizeof(URI_SCHEME) - 1, URI_SCHEME) == 0)
    s.remove_prefix(sizeof(URI_SCHEME) - 1);
  Image_Spec out;
  // The snapshot is split off at the first '@' before any slash is looked at, so a '/' after the
  // '@' makes the snapshot name invalid.
  size_t at = s.find('@');
  if (at != std::string_view::npos) {
    out.snapshot = std::string(s.substr(at + 1));
    s = s.substr(0, at);
    if (!valid_name(out.snapshot)) return bad("empty or malformed snapshot name");
  }
  std::vector<std::string_view> parts;
  // Pushes at least one part even when s has no slash. A leading, trailing or doubled slash yields
  // an empty part, which the check below rejects, as in "rbd//disk".
  for (;;) {
    size_t slash = s.find('/');
    parts.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  if (parts.size() < 2) return bad("expected pool/image");
  if (parts.size() > 3) return bad("expected pool/image or pool/namespace/image");
  for (auto p : parts)
    if (p.empty()) return bad("empty pool, namespace or image name");
  out.pool = std::string(parts.front());
  out.image = std::string(parts.back());
  if (parts.size() == 3) out.name_space = std::string(parts[1]);
  // The caller's spec is assigned only on success; every failure path leaves it untouched.
  spec = std::move(out);
  return true;
}

// The inverse of parse without the scheme prefix; an empty namespace is left out, so parse(str())
// gives back the same fields.
std::string Image_Spec::str() const {
  std::string s = pool + "/";
  if (!name_space.empty()) s += name_space + "/";
  s += image;
  if (!snapshot.empty()) s += "@" + snapshot;
  return s;
}

// ---------------------------------------------------------------- Connection

// One librados cluster handle; shared by the client and what it opened.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (cluster_) rados_shutdown(cluster_);
  }
  // Null until rados_create2 succeeds; the destructor shuts the cluster down when the last
  // shared_ptr to this Connection goes.
  rados_t cluster_ = nullptr;
};

// An I/O context on one pool (and namespace).
class Pool_Context {
 public:
  ~Pool_Context() {
    if (io_) rados_ioctx_destroy(io_);
  }
  // On failure io_ is reset to null so that the destructor does not destroy an invalid context. An
  // empty name_space selects the pool's default namespace.
  int open(rados_t cluster, const Image_Spec& spec) {
    int r = rados_ioctx_create(cluster, spec.pool.c_str(), &io_);
    if (r < 0) {
      io_ = nullptr;
      return r;
    }
    rados_ioctx_set_namespace(io_, spec.name_space.c_str());
    return 0;
  }
  rados_ioctx_t io_ = nullptr;
};

// An open RBD image (at a snapshot or not), its pool context and connection.
class Image_Handle {
 public:
  // The destructor body closes the image first. Members are then destroyed in reverse order, so
  // pool_ (the ioctx) and then conn_ outlive the image that uses them.
  ~Image_Handle() {
    if (image_) rbd_close(image_);
  }
  std::shared_ptr<Connection> conn_;
  Pool_Context pool_;
  rbd_image_t image_ = nullptr;
  std::string spec_;
  // Read once when the image is opened; write checks it again against librbd when a request
  // reaches past it.
  uint64_t size_ = 0;
};

namespace {

// spec() returns a reference, so closed objects need an empty string with static lifetime.
const std::string EMPTY;

// Runs an I/O of length bytes as pieces of at most IO_PIECE bytes that are
// all in flight at once, so that the OSDs work on them in parallel.
// submit(piece offset, piece length, completion) starts one piece. Returns
// the bytes done up to the first short piece, or the first error. A read
// completes with its byte count, a write with 0 for all of it.
template <class Submit>
ssize_t in_pieces(size_t length, bool is_read, const Submit& submit) {
  struct Piece {
    rbd_completion_t c = nullptr;
    size_t length = 0;
  };
  std::vector<Piece> pieces;
  // Example: 2.5 MiB becomes pieces of 1 MiB, 1 MiB and 0.5 MiB, and the reserve of 2 + 1 covers
  // all three.
  pieces.reserve(length / IO_PIECE + 1);
  ssize_t error = 0;
  for (size_t done = 0; done < length;) {
    Piece p;
    p.length = std::min(length - done, IO_PIECE);
    int r = rbd_aio_create_completion(nullptr, nullptr, &p.c);
    if (r >= 0) r = submit(done, p.length, p.c);
    // A failed submit stops further pieces, but the loop below still waits for those already
    // started before the error is returned.
    if (r < 0) {
      if (p.c) rbd_aio_release(p.c);
      error = r;
      break;
    }
    pieces.push_back(p);
    done += p.length;
  }
  // Every submitted piece is waited for: the caller's buffer is in use
  // until then.
  size_t total = 0;
  bool short_piece = false;
  for (auto& p : pieces) {
    rbd_aio_wait_for_complete(p.c);
    ssize_t r = rbd_aio_get_return_value(p.c);
    rbd_aio_release(p.c);
    // A write completes with 0 for success, so a successful write piece counts as its full length.
    if (r >= 0 && !is_read) r = ssize_t(p.length);
    if (r < 0 && error == 0) error = r;
    // Bytes count only up to and including the first short piece. Pieces returning 1 MiB, 0.5 MiB
    // and 1 MiB total 1.5 MiB.
    if (r >= 0 && !short_piece) total += size_t(r);
    if (r >= 0 && size_t(r) < p.length) short_piece = true;
  }
  // Any error outranks the byte count, even when later pieces succeeded.
  return error < 0 ? error : ssize_t(total);
}

ssize_t read_image(Image_Handle* h, uint64_t offset, size_t length, char* buffer, int flags) {
  if (!h) return -EBADF;
  // At the end there is nothing to read (librbd would call it invalid).
  if (length == 0 || offset == h->size_) return 0;
  // Small reads, and reads starting past the end, go to librbd as one synchronous call, and
  // librbd's result is returned as is.
  if (offset > h->size_ || length <= IO_PIECE)
    return rbd_read2(h->image_, offset, length, buffer, flags);
  // Large reads are clipped to the image end first. With size 10 MiB, offset 9 MiB and length 4
  // MiB, only 1 MiB is read, as a single piece.
  length = size_t(std::min<uint64_t>(length, h->size_ - offset));
  return in_pieces(length, true, [&](size_t done, size_t n, rbd_completion_t c) {
    return rbd_aio_read2(h->image_, offset + done, n, buffer + done, c, flags);
  });
}

}  // namespace

// ---------------------------------------------------------------- Ceph_Snapshot

Ceph_Snapshot::Ceph_Snapshot() = default;
// Defined here, where Image_Handle is a complete type, because destroying the unique_ptr needs its
// destructor.
Ceph_Snapshot::~Ceph_Snapshot() = default;
Ceph_Snapshot::Ceph_Snapshot(Ceph_Snapshot&&) noexcept = default;
Ceph_Snapshot& Ceph_Snapshot::operator=(Ceph_Snapshot&&) noexcept = default;

bool Ceph_Snapshot::is_open() const {
  return h_ != nullptr;
}
// Unlike Ceph_Image::close, there is no flush; the handle is only released.
void Ceph_Snapshot::close() {
  h_.reset();
}
const std::string& Ceph_Snapshot::spec() const {
  return h_ ? h_->spec_ : EMPTY;
}
uint64_t Ceph_Snapshot::size() const {
  return h_ ? h_->size_ : 0;
}

ssize_t Ceph_Snapshot::read(uint64_t offset, size_t length, char* buffer, int flags) {
  return read_image(h_.get(), offset, length, buffer, flags);
}

// Each request is checked against the image size in order. The first out-of-range request or
// failed submit stops starting further reads, and that error is kept. Every read that did start is
// still awaited, and one that returns fewer bytes than requested makes the result -EIO. Only the
// first error is returned; 0 means all reads were full.
int Ceph_Snapshot::read_many(const std::vector<Read_Request>& requests, int flags) {
  if (!h_) return -EBADF;
  std::vector<rbd_completion_t> started;
  started.reserve(requests.size());
  int error = 0;
  for (const Read_Request& r : requests) {
    // Written as length > size - offset so that offset + length cannot overflow.
    if (r.offset > h_->size_ || r.length > h_->size_ - r.offset) {
      error = -EINVAL;
      break;
    }
    rbd_completion_t c = nullptr;
    int rc = rbd_aio_create_completion(nullptr, nullptr, &c);
    if (rc >= 0) rc = rbd_aio_read2(h_->image_, r.offset, r.length, r.buffer, c, flags);
    if (rc < 0) {
      if (c) rbd_aio_release(c);
      error = rc;
      break;
    }
    started.push_back(c);
  }
  // Every started read is waited for: the buffers are in use until then.
  for (size_t i = 0; i < started.size(); ++i) {
    rbd_aio_wait_for_complete(started[i]);
    ssize_t got = rbd_aio_get_return_value(started[i]);
    rbd_aio_release(started[i]);
    if (error == 0 && got < 0) error = static_cast<int>(got);
    // A negative got has already set error on the line above, so this compares only non-negative
    // counts.
    if (error == 0 && static_cast<size_t>(got) != requests[i].length) error = -EIO;
  }
  return error;
}

namespace {

// Collects the extents that librbd reports, widened outward to block boundaries and merged when
// they touch or overlap.
struct Diff_State {
  Extents found;
  uint64_t mask;
  uint64_t limit;  // the image size: widened extents stop there
  bool keep_holes;
  const Cancel_Predicate* cancel;
  bool cancelled = false;

  // Example with mask 0xFFF and limit 1 MiB: offset 5000, length 100 gives start 4096 and end
  // 8192. A later call with offset 8192, length 10 touches that end, so the last extent grows to
  // 4096+8192. A zero-length call at an aligned offset adds nothing.
  void add(uint64_t offset, uint64_t length) {
    uint64_t start = offset & ~mask;
    uint64_t end = offset + length;
    end = end > limit - mask ? limit : std::min(limit, (end + mask) & ~mask);
    if (end <= start) return;
    // Merging only compares with the last extent, so overlap is detected only when calls come in
    // ascending offset order.
    if (!found.empty() && start <= found.back().end()) {
      found.back().length = std::max(found.back().end(), end) - found.back().offset;
    } else {
      found.push_back({start, end - start});
    }
  }
};

// Cancellation is checked before every extent. Returning -ECANCELED stops rbd_diff_iterate2, and
// the flag lets the caller tell that apart from a librbd error.
int diff_callback(uint64_t offset, size_t length, int exists, void* arg) {
  auto* st = static_cast<Diff_State*>(arg);
  if (*st->cancel && (*st->cancel)()) {
    st->cancelled = true;
    return -ECANCELED;
  }
  // Extents with exists == 0 are holes. They are kept only when diffing from a snapshot, where
  // data that became zero is a change.
  if (exists || st->keep_holes) st->add(offset, length);
  return 0;
}

}  // namespace

// Results are appended to blocks, which is never cleared. block_power is at most 30, so blocks are
// up to 1 GiB. range.length 0 means to the end of the image. Returns false on a closed handle, a
// bad range, cancellation or a librbd error.
bool Ceph_Snapshot::get_changed_blocks(const std::string& from_snapshot, Extents& blocks,
                                       unsigned block_power, Extent range, bool valid_data_only,
                                       const Cancel_Predicate& cancel, bool include_parent,
                                       bool whole_object) {
  if (!h_) {
    VLOG_ERROR("Cannot list changed extents: no snapshot is open.\n");
    return false;
  }
  if (block_power > 30) {
    VLOG_ERROR("Cannot list changed extents of '%s': block size 2^%u is too large.\n",
               h_->spec_.c_str(), block_power);
    return false;
  }
  uint64_t size = h_->size_;
  if (range.offset > size || (range.length && range.length > size - range.offset)) {
    VLOG_ERROR("Cannot list changed extents of '%s': range %Q+%Q lies beyond the image size %Q.\n",
               h_->spec_.c_str(), (uint64_t)range.offset, (uint64_t)range.length, (uint64_t)size);
    return false;
  }
  // Example: size 10 GiB with range {1 GiB, 0} gives a length of 9 GiB.
  uint64_t length = range.length ? range.length : size - range.offset;

  Diff_State st;
  st.mask = (uint64_t(1) << block_power) - 1;
  st.limit = size;
  st.keep_holes = !from_snapshot.empty();
  st.cancel = &cancel;
  if (cancel && cancel()) {
    VLOG_WARNING("Listing changed extents of '%s' cancelled.\n", h_->spec_.c_str());
    return false;
  }
  // Without a start snapshot and without valid_data_only, the whole range is reported as one
  // block-aligned extent and librbd is not asked.
  if (from_snapshot.empty() && !valid_data_only) {
    st.add(range.offset, length);
  } else if (length > 0) {
    int r = rbd_diff_iterate2(h_->image_, from_snapshot.empty() ? nullptr : from_snapshot.c_str(),
                              range.offset, length, include_parent ? 1 : 0, whole_object ? 1 : 0,
                              diff_callback, &st);
    if (st.cancelled) {
      VLOG_WARNING("Listing changed extents of '%s' cancelled.\n", h_->spec_.c_str());
      return false;
    }
    if (r < 0) {
      // With a start snapshot, -ENOENT is reported as that snapshot missing; any other error goes
      // out with its errno text.
      if (r == -ENOENT && !from_snapshot.empty()) {
        VLOG_ERROR("Cannot list changed extents of '%s': snapshot '%s' does not exist.\n",
                   h_->spec_.c_str(), from_snapshot.c_str());
      } else {
        VLOG_ERROR("Failed to list changed extents of '%s' from snapshot '%s': %s\n",
                   h_->spec_.c_str(), from_snapshot.c_str(), error_text(r).c_str());
      }
      return false;
    }
  }
  blocks.insert(blocks.end(), st.found.begin(), st.found.end());
  return true;
}

// ---------------------------------------------------------------- Ceph_Image

Ceph_Image::Ceph_Image() = default;
// Destruction goes through close, so a still-open image is flushed first.
Ceph_Image::~Ceph_Image() {
  close();
}
Ceph_Image::Ceph_Image(Ceph_Image&&) noexcept = default;
// The move constructor is defaulted, but assignment first closes (and flushes) the image this
// object held.
Ceph_Image& Ceph_Image::operator=(Ceph_Image&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::move(o.h_);
  }
  return *this;
}

bool Ceph_Image::is_open() const {
  return h_ != nullptr;
}
// A flush failure is only logged; the handle is released either way.
void Ceph_Image::close() {
  if (!h_) return;
  int r = rbd_flush(h_->image_);
  if (r < 0)
    VLOG_ERROR("Failed to flush RBD image '%s': %s\n", h_->spec_.c_str(), error_text(r).c_str());
  h_.reset();
}
const std::string& Ceph_Image::spec() const {
  return h_ ? h_->spec_ : EMPTY;
}
uint64_t Ceph_Image::size() const {
  return h_ ? h_->size_ : 0;
}

ssize_t Ceph_Image::write(uint64_t offset, size_t length, const char* data, int flags) {
  if (!h_) return -EBADF;
  // librbd would write the part that fits; nothing is written instead. The
  // size is asked again (the image may have grown) without changing the
  // handle, so that several threads may write at once.
  if (offset > h_->size_ || length > h_->size_ - offset) {
    uint64_t size = 0;
    int r = rbd_get_size(h_->image_, &size);
    if (r < 0) return r;
    if (offset > size || length > size - offset) return -EINVAL;
  }
  // Writes up to 1 MiB are synchronous and return librbd's result. Larger ones go in parallel
  // pieces and return the full length on success. size_ is never updated here, so each write past
  // the size read at open asks librbd again.
  if (length <= IO_PIECE) return rbd_write2(h_->image_, offset, length, data, flags);
  return in_pieces(length, false, [&](size_t done, size_t n, rbd_completion_t c) {
    return rbd_aio_write2(h_->image_, offset + done, n, data + done, c, flags);
  });
}

ssize_t Ceph_Image::read(uint64_t offset, size_t length, char* buffer, int flags) {
  return read_image(h_.get(), offset, length, buffer, flags);
}

// Returns 0 or a negative errno rather than a byte count.
int Ceph_Image::discard(uint64_t offset, uint64_t length) {
  if (!h_) return -EBADF;
  // rbd_discard may skip parts of objects; writing zeroes never does.
  ssize_t r = rbd_write_zeroes(h_->image_, offset, length, 0, 0);
  return r < 0 ? int(r) : 0;
}

int Ceph_Image::flush() {
  return h_ ? rbd_flush(h_->image_) : -EBADF;
}

// ---------------------------------------------------------------- Ceph_Client

Ceph_Client::Ceph_Client(const std::string& user, const json_spirit::Object& options,
                         bool connect_now)
    : user_(user.empty() ? "admin" : user), options_(options) {
  // An empty user becomes "admin". Without connect_now, the single connection attempt waits until
  // the first operation that needs it.
  if (connect_now) connect();
}

Ceph_Client::~Ceph_Client() = default;

bool Ceph_Client::connected() const {
  return conn_ != nullptr;
}

// Always returns false, so that callers can write return fail(...).
bool Ceph_Client::fail(int err, const char* what, const std::string& subject) {
  last_error_ = std::string(what) + " '" + subject + "': " + error_text(err);
  VLOG_ERROR("%s\n", last_error_.c_str());
  return false;
}

// Only one attempt is ever made. After a failure, every later call logs the remembered error and
// returns false without retrying, because the options have already been consumed.
bool Ceph_Client::connect() {
  if (conn_) return true;
  if (tried_) {
    VLOG_ERROR("Not connected to Ceph: %s\n", last_error_.c_str());
    return false;
  }
  tried_ = true;
  // The options go to librados once; no copy holding the key stays here.
  json_spirit::Object options = std::move(options_);
  // Cleared explicitly, since a moved-from container is only guaranteed to be valid, not empty.
  options_.clear();
  // Example: "admin" becomes "client.admin", while "client.backup" stays as is.
  std::string name = user_.compare(0, 7, "client.") == 0 ? user_ : "client." + user_;
  std::string mon_host;
  auto mon = options.find("mon_host");
  if (mon != options.end()) option_text(mon->second, mon_host);
  std::string where =
      "'" + (mon_host.empty() ? std::string("(no mon_host)") : mon_host) + "' as " + name;

  auto conn = std::make_shared<Connection>();
  int r = rados_create2(&conn->cluster_, "ceph", name.c_str(), 0);
  if (r < 0) {
    conn->cluster_ = nullptr;
    last_error_ = "cannot create a Ceph client " + where + ": " + error_text(r);
    VLOG_ERROR("Failed to connect to Ceph cluster: %s\n", last_error_.c_str());
    return false;
  }
  // The defaults go first so that the caller's options of the same name override them.
  for (auto& d : DEFAULT_OPTIONS) rados_conf_set(conn->cluster_, d.first, d.second);
  for (auto& kv : options) {
    std::string value;
    if (!option_text(kv.second, value)) {
      last_error_ = "Ceph option '" + kv.first + "' must be a string, number or boolean";
      VLOG_ERROR("Failed to connect to Ceph cluster %s: %s\n", where.c_str(), last_error_.c_str());
      return false;
    }
    r = rados_conf_set(conn->cluster_, kv.first.c_str(), value.c_str());
    wipe(value);
    // An unknown option is only warned about. Any other rejected value aborts, and conn is shut
    // down as it goes out of scope.
    if (r == -ENOENT) {
      VLOG_WARNING("Ignoring unknown Ceph option '%s'.\n", kv.first.c_str());
    } else if (r < 0) {
      last_error_ = "invalid value of Ceph option '" + kv.first + "': " + error_text(r);
      VLOG_ERROR("Failed to connect to Ceph cluster %s: %s\n", where.c_str(), last_error_.c_str());
      return false;
    }
  }
  r = rados_connect(conn->cluster_);
  if (r < 0) {
    std::string why;
    switch (-r) {
      case ETIMEDOUT:
        why = "no monitor answered in time";
        break;
      case EACCES:
      case EPERM:
        why = "authentication refused (wrong user or key)";
        break;
      case ENOENT:
        why = "no monitor address or key configured";
        break;
      case EINVAL:
        why = "invalid key or configuration";
        break;
      default:
        why = "connection failed";
    }
    last_error_ = "cannot connect to Ceph cluster " + where + ": " + why + ", " + error_text(r);
    VLOG_ERROR("Failed to connect to Ceph: %s\n", last_error_.c_str());
    return false;
  }
  // conn_ is set only after rados_connect succeeds, so connected() never reports a half-made
  // client.
  conn_ = std::move(conn);
  last_error_.clear();
  return true;
}

// out is assigned only on success. On any failure, the local handle's destructor releases whatever
// was opened so far.
bool Ceph_Client::open_handle(const std::string& spec_text, bool want_snapshot, bool read_only,
                              std::unique_ptr<Image_Handle>& out) {
  Image_Spec spec;
  std::string error;
  if (!Image_Spec::parse(spec_text, spec, &error)) {
    last_error_ = error;
    VLOG_ERROR("%s\n", error.c_str());
    return false;
  }
  if (want_snapshot && spec.snapshot.empty()) {
    last_error_ = "'" + spec_text + "' names no snapshot";
    VLOG_ERROR("Cannot open Ceph snapshot: %s\n", last_error_.c_str());
    return false;
  }
  // A snapshot given for an image is allowed only read-only; a writable image must name no
  // snapshot.
  if (!want_snapshot && !spec.snapshot.empty() && !read_only) {
    last_error_ = "'" + spec_text + "' names a snapshot, which cannot be written";
    VLOG_ERROR("Cannot open Ceph image: %s\n", last_error_.c_str());
    return false;
  }
  if (!connect()) return false;
  auto h = std::make_unique<Image_Handle>();
  h->conn_ = conn_;
  h->spec_ = spec.str();
  int r = h->pool_.open(conn_->cluster_, spec);
  if (r < 0) return fail(r, "Cannot open the pool of RBD image", h->spec_);
  const char* snap = spec.snapshot.empty() ? nullptr : spec.snapshot.c_str();
  if (read_only) {
    r = rbd_open_read_only(h->pool_.io_, spec.image.c_str(), &h->image_, snap);
  } else {
    r = rbd_open(h->pool_.io_, spec.image.c_str(), &h->image_, nullptr);
    // A failed open leaves image_ null so that the destructor does not close it. If only
    // rbd_snap_set fails, the open image is closed by the destructor.
    if (r < 0) h->image_ = nullptr;
    if (r >= 0 && snap) r = rbd_snap_set(h->image_, snap);
  }
  if (r < 0 && read_only) h->image_ = nullptr;
  if (r < 0) {
    return fail(r, snap ? "Cannot open RBD snapshot" : "Cannot open RBD image", h->spec_);
  }
  // With a snapshot set, this is the snapshot's size.
  r = rbd_get_size(h->image_, &h->size_);
  if (r < 0) return fail(r, "Cannot get the size of RBD image", h->spec_);
  out = std::move(h);
  return true;
}

// Closes first, so a failed open leaves the snapshot closed rather than holding the previous
// image.
bool Ceph_Client::open_snapshot(const std::string& spec, Ceph_Snapshot& snapshot, bool read_only) {
  snapshot.close();
  return open_handle(spec, true, read_only, snapshot.h_);
}

bool Ceph_Client::open_image(const std::string& spec, Ceph_Image& image, bool read_only) {
  image.close();
  return open_handle(spec, false, read_only, image.h_);
}

// ---------------------------------------------------------------- management

bool Ceph_Client::open_pool(const std::string& image, Image_Spec& spec, Pool_Context& pool,
                            const char* what) {
  // Shared by the management calls. It rejects specs naming a snapshot and connects if needed.
  // spec and pool are filled for the caller.
  std::string error;
  if (!Image_Spec::parse(image, spec, &error)) {
    last_error_ = error;
    VLOG_ERROR("%s: %s\n", what, error.c_str());
    return false;
  }
  if (!spec.snapshot.empty()) {
    last_error_ = "'" + image + "' names a snapshot, expected an image";
    VLOG_ERROR("%s: %s\n", what, last_error_.c_str());
    return false;
  }
  if (!connect()) return false;
  int r = pool.open(conn_->cluster_, spec);
  if (r < 0) return fail(r, what, spec.str());
  return true;
}

// Opens the image only for this call. op gets the rbd_image_t as void* and returns a librbd code.
bool Ceph_Client::with_image(const std::string& image, const char* what, bool read_only,
                             const std::function<int(void*)>& op) {
  Image_Spec spec;
  Pool_Context pool;
  if (!open_pool(image, spec, pool, what)) return false;
  rbd_image_t img = nullptr;
  int r = read_only ? rbd_open_read_only(pool.io_, spec.image.c_str(), &img, nullptr)
                    : rbd_open(pool.io_, spec.image.c_str(), &img, nullptr);
  if (r < 0) return fail(r, what, spec.str());
  r = op(img);
  int c = rbd_close(img);
  // A close error is reported only when op itself succeeded, so op's own error is never hidden.
  if (r >= 0 && c < 0) r = c;
  if (r < 0) return fail(r, what, spec.str());
  return true;
}

// Uses librbd's default image options; the image is created in the namespace given in the spec.
bool Ceph_Client::create_image(const std::string& image, uint64_t size) {
  Image_Spec spec;
  Pool_Context pool;
  const char* what = "Failed to create RBD image";
  if (!open_pool(image, spec, pool, what)) return false;
  rbd_image_options_t opts;
  rbd_image_options_create(&opts);
  int r = rbd_create4(pool.io_, spec.image.c_str(), size, opts);
  rbd_image_options_destroy(opts);
  if (r < 0) return fail(r, what, spec.str());
  return true;
}

// With with_snapshots, a missing image fails with ENOENT before anything is removed. Snapshots are
// then removed in id order. The first failure stops the removal and leaves the remaining snapshots
// and the image in place.
bool Ceph_Client::remove_image(const std::string& image, bool with_snapshots) {
  const char* what = "Failed to remove RBD image";
  if (with_snapshots) {
    std::vector<std::string> snaps;
    bool exists = false;
    if (!image_exists(image, exists)) return false;
    if (!exists) return fail(-ENOENT, what, image);
    if (!list_snapshots(image, snaps)) return false;
    for (auto& s : snaps)
      if (!remove_snapshot(image, s)) return false;
  }
  Image_Spec spec;
  Pool_Context pool;
  if (!open_pool(image, spec, pool, what)) return false;
  int r = rbd_remove(pool.io_, spec.image.c_str());
  if (r < 0) return fail(r, what, spec.str());
  return true;
}

bool Ceph_Client::resize_image(const std::string& image, uint64_t size) {
  return with_image(image, "Failed to resize RBD image", false,
                    [&](void* img) { return rbd_resize(img, size); });
}

// Only -ENOENT means the image is missing; any other open error makes the lookup itself fail.
bool Ceph_Client::image_exists(const std::string& image, bool& exists) {
  Image_Spec spec;
  Pool_Context pool;
  const char* what = "Failed to look up RBD image";
  if (!open_pool(image, spec, pool, what)) return false;
  rbd_image_t img = nullptr;
  int r = rbd_open_read_only(pool.io_, spec.image.c_str(), &img, nullptr);
  if (r == -ENOENT) {
    exists = false;
    return true;
  }
  if (r < 0) return fail(r, what, spec.str());
  rbd_close(img);
  exists = true;
  return true;
}

bool Ceph_Client::image_size(const std::string& image, uint64_t& size) {
  return with_image(image, "Failed to get the size of RBD image", true,
                    [&](void* img) { return rbd_get_size(img, &size); });
}

bool Ceph_Client::list_images(const std::string& pool_name, std::vector<std::string>& names) {
  Image_Spec spec;
  Pool_Context pool;
  const char* what = "Failed to list RBD images of pool";
  // pool_name may be "pool" or "pool/namespace". With "/x" appended it parses as pool/image or
  // pool/namespace/image, and only the pool context is used.
  if (!open_pool(pool_name + "/x", spec, pool, what)) return false;
  std::vector<rbd_image_spec_t> images(16);
  size_t n = images.size();
  // On -ERANGE, librbd has set n to the number needed; the vector grows to that and the call is
  // repeated.
  int r;
  while ((r = rbd_list2(pool.io_, images.data(), &n)) == -ERANGE) images.resize(n);
  if (r < 0) return fail(r, what, pool_name);
  names.clear();
  for (size_t i = 0; i < n; ++i) names.emplace_back(images[i].name);
  rbd_image_spec_list_cleanup(images.data(), n);
  std::sort(names.begin(), names.end());
  return true;
}

bool Ceph_Client::create_snapshot(const std::string& image, const std::string& snapshot) {
  return with_image(image, "Failed to create a snapshot of RBD image", false,
                    [&](void* img) { return rbd_snap_create(img, snapshot.c_str()); });
}

bool Ceph_Client::remove_snapshot(const std::string& image, const std::string& snapshot) {
  return with_image(image, "Failed to remove a snapshot of RBD image", false,
                    [&](void* img) { return rbd_snap_remove(img, snapshot.c_str()); });
}

bool Ceph_Client::rollback_snapshot(const std::string& image, const std::string& snapshot) {
  return with_image(image, "Failed to roll back RBD image", false,
                    [&](void* img) { return rbd_snap_rollback(img, snapshot.c_str()); });
}

bool Ceph_Client::list_snapshots(const std::string& image, std::vector<std::string>& names) {
  return with_image(image, "Failed to list snapshots of RBD image", true, [&](void* img) {
    std::vector<rbd_snap_info_t> snaps(16);
    int max = int(snaps.size());
    // rbd_snap_list reports the needed count in max on -ERANGE, and the snapshot count as its
    // result on success.
    int r;
    while ((r = rbd_snap_list(img, snaps.data(), &max)) == -ERANGE) snaps.resize(size_t(max));
    if (r < 0) return r;
    // Only the first r entries are filled, and they are ordered by snapshot id before their names
    // are taken.
    std::sort(snaps.begin(), snaps.begin() + r,
              [](const rbd_snap_info_t& a, const rbd_snap_info_t& b) { return a.id < b.id; });
    names.clear();
    for (int i = 0; i < r; ++i) names.emplace_back(snaps[size_t(i)].name);
    rbd_snap_list_end(snaps.data());
    return 0;
  });
}

}  // namespace ceph
