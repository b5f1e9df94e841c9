// The ceph:: layer: RBD images and snapshots of a Ceph cluster, over librbd
// and librados.
//
// A Ceph_Client is one connection to one cluster, configured only from the
// key/value options it is given, typically "mon_host", "key",
// "auth_cluster_required", "auth_service_required", "auth_client_required"
// plus any further Ceph option. No configuration file or environment is
// read (without a "key" option librados looks for the user's keyring in its
// usual places). Time-outs are finite by default (client_mount_timeout 15 s,
// rados_mon_op_timeout 30 s, rados_osd_op_timeout 120 s); options override
// them.
//
// Images are named by a specification or a URI:
//   "ceph://pool/image@snap"   "pool/image@snap"   a snapshot
//   "ceph://pool/image"        "pool/image"        the image itself
// and "pool/namespace/image[@snap]" for an image in an RBD namespace.
//
// Thread-safety: none of these objects is shared between threads, with two
// exceptions: write(), discard() and flush() of one opened Ceph_Image may run
// on several threads at once (librbd orders them; writers of one image then
// share its exclusive lock instead of passing it back and forth), and so may
// read() and read_many() of one opened Ceph_Snapshot or read() of a
// Ceph_Image (readers of one image then share its connection, threads and
// buffers). Opening, closing and moving are never concurrent with anything.
// Otherwise use one Ceph_Client (and the snapshots and images it opened) per
// thread; separate clients are independent. A snapshot or image keeps its
// connection alive, so it may outlive the client that opened it.
#pragma once

#include "json/value.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ceph {

// [offset, offset + length) of an image, in bytes.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
  bool operator==(const Extent& o) const { return offset == o.offset && length == o.length; }
};
// Extents in image order, neither overlapping nor touching.
using Extents = std::vector<Extent>;

// Answers true when a long operation should stop.
using Cancel_Predicate = std::function<bool()>;

// A parsed image specification (see above). Names may not be empty, nor
// contain "/" or "@"; a trailing "@" (empty snapshot name) is refused.
struct Image_Spec {
  std::string pool;
  std::string name_space;
  std::string image;
  std::string snapshot;  // empty: the image itself

  // False and *error set (when given) for a malformed text.
  static bool parse(std::string_view text, Image_Spec& spec, std::string* error = nullptr);
  // "pool[/namespace]/image[@snapshot]".
  std::string str() const;
};

class Connection;
class Image_Handle;
class Pool_Context;

// An opened snapshot of an RBD image (read only).
class Ceph_Snapshot {
 public:
  Ceph_Snapshot();
  ~Ceph_Snapshot();
  Ceph_Snapshot(Ceph_Snapshot&&) noexcept;
  Ceph_Snapshot& operator=(Ceph_Snapshot&&) noexcept;

  bool is_open() const;
  void close();
  // "pool/image@snapshot" of the opened snapshot; empty when not open.
  const std::string& spec() const;
  // Size of the image as of the snapshot, in bytes.
  uint64_t size() const;

  // Reads length bytes at offset into buffer. flags are librados operation
  // flags (8 = sequential access hint). Returns the bytes read (fewer only at
  // the end of the image) or a negative error number. Logs nothing.
  ssize_t read(uint64_t offset, size_t length, char* buffer, int flags = 0);

  // One read of a batch: length bytes at offset into buffer.
  struct Read_Request {
    uint64_t offset;
    size_t length;
    char* buffer;
  };
  // Reads every request, all in flight at once (small scattered reads cost
  // one round trip instead of one each). 0 when each read got its whole
  // length, else the first error (-EIO for a short read). Logs nothing.
  int read_many(const std::vector<Read_Request>& requests, int flags = 0);

  // Appends to blocks the extents that differ between the snapshot
  // from_snapshot of the same image and this snapshot, within range
  // ({0, 0} = the whole image; length 0 = up to the end). Extents are widened
  // to multiples of 2^block_power (clipped at the image end) and merged when
  // they touch.
  // - from_snapshot empty, valid_data_only true: every extent that holds
  //   data; valid_data_only false: the whole range as one extent.
  // - from_snapshot given: every changed extent, including ones that became
  //   holes (they now read as zeros, so they differ).
  // include_parent and whole_object are passed to rbd_diff_iterate2 (count
  // a clone's parent; report whole objects). cancel (may be empty) is asked
  // before each extent; once it answers true the query stops and fails.
  // On failure blocks is left unchanged and the error is logged.
  bool get_changed_blocks(const std::string& from_snapshot, Extents& blocks, unsigned block_power,
                          Extent range, bool valid_data_only, const Cancel_Predicate& cancel,
                          bool include_parent, bool whole_object);

  // The same for any list of {offset, length} aggregates with push_back,
  // e.g. a std::vector or std::list of the caller's own block type.
  template <class Blocks>
  bool get_changed_blocks(const std::string& from_snapshot, Blocks& blocks, unsigned block_power,
                          Extent range, bool valid_data_only, const Cancel_Predicate& cancel,
                          bool include_parent, bool whole_object) {
    Extents found;
    if (!get_changed_blocks(from_snapshot, found, block_power, range, valid_data_only, cancel,
                            include_parent, whole_object))
      return false;
    for (const Extent& e : found) blocks.push_back({e.offset, e.length});
    return true;
  }

 private:
  friend class Ceph_Client;
  std::unique_ptr<Image_Handle> h_;
};

// An opened RBD image (the image itself, writable unless opened read only).
class Ceph_Image {
 public:
  Ceph_Image();
  ~Ceph_Image();
  Ceph_Image(Ceph_Image&&) noexcept;
  Ceph_Image& operator=(Ceph_Image&&) noexcept;

  bool is_open() const;
  // Flushes and closes.
  void close();
  const std::string& spec() const;
  uint64_t size() const;

  // Writes length bytes of data at offset; flags are librados operation
  // flags (64 = do not cache). Returns the bytes written or a negative error
  // number (writing past the end of the image fails). Logs nothing.
  ssize_t write(uint64_t offset, size_t length, const char* data, int flags = 0);
  // Makes length bytes at offset read as zeros, deallocating whole objects;
  // 0 or a negative error number.
  int discard(uint64_t offset, uint64_t length);
  // As Ceph_Snapshot::read.
  ssize_t read(uint64_t offset, size_t length, char* buffer, int flags = 0);
  // Makes every completed write durable; 0 or a negative error number.
  int flush();

 private:
  friend class Ceph_Client;
  std::unique_ptr<Image_Handle> h_;
};

// One connection to a Ceph cluster, plus image and snapshot management.
// Every operation returning bool logs its own failure at error level and
// keeps the reason in last_error().
class Ceph_Client {
 public:
  // user: Ceph user name, "admin" or "client.admin" (empty = "admin").
  // options: Ceph option names to values (strings; numbers and booleans
  // are accepted too). Unknown option names are skipped with a warning.
  // connect_now: connect in the constructor; otherwise on first use.
  // Values are never logged.
  Ceph_Client(const std::string& user, const json_spirit::Object& options, bool connect_now = true);
  ~Ceph_Client();
  Ceph_Client(const Ceph_Client&) = delete;
  Ceph_Client& operator=(const Ceph_Client&) = delete;

  // Connects once; later calls return the first attempt's result.
  bool connect();
  bool connected() const;
  // Text of the last failure ("" when none).
  const std::string& last_error() const { return last_error_; }

  // Opens the snapshot named by spec ("pool/image@snap" or a ceph:// URI;
  // it must name a snapshot). read_only: open without the image's write
  // side (no exclusive lock, no header watch); false opens the image
  // read-write and then selects the snapshot.
  bool open_snapshot(const std::string& spec, Ceph_Snapshot& snapshot, bool read_only = true);
  // Opens the image named by spec; a snapshot in spec is refused unless
  // read_only.
  bool open_image(const std::string& spec, Ceph_Image& image, bool read_only = false);

  // Management. image is "pool/image" (or a ceph:// URI without snapshot).
  bool create_image(const std::string& image, uint64_t size);
  // with_snapshots: remove its snapshots first (else an image with
  // snapshots is refused).
  bool remove_image(const std::string& image, bool with_snapshots = false);
  bool resize_image(const std::string& image, uint64_t size);
  // exists is set on success (a missing image is not a failure here).
  bool image_exists(const std::string& image, bool& exists);
  bool image_size(const std::string& image, uint64_t& size);
  bool list_images(const std::string& pool, std::vector<std::string>& names);
  bool create_snapshot(const std::string& image, const std::string& snapshot);
  bool remove_snapshot(const std::string& image, const std::string& snapshot);
  // Returns the image's content to that of the snapshot.
  bool rollback_snapshot(const std::string& image, const std::string& snapshot);
  // Snapshot names, oldest first.
  bool list_snapshots(const std::string& image, std::vector<std::string>& names);

 private:
  bool fail(int err, const char* what, const std::string& subject);
  bool open_handle(const std::string& spec, bool want_snapshot, bool read_only,
                   std::unique_ptr<Image_Handle>& out);
  bool open_pool(const std::string& image, Image_Spec& spec, Pool_Context& pool, const char* what);
  // Opens the image, runs op on its rbd_image_t, closes it.
  bool with_image(const std::string& image, const char* what, bool read_only,
                  const std::function<int(void*)>& op);

  std::string user_;
  json_spirit::Object options_;
  std::shared_ptr<Connection> conn_;
  bool tried_ = false;
  std::string last_error_;
};

}  // namespace ceph
