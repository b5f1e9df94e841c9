/*
 * Backs volumes with RBD images on a Ceph cluster, and parses the cluster settings those images
 * need. Ceph_Settings::from_json checks a JSON object and turns it into settings, and
 * client_options turns those settings into the option set that every ceph::Ceph_Client is built
 * from. When the Ceph client is present in the build, RBD_Volume_Store runs each Volume_Store call
 * through a Lease. The Lease borrows a connected client from a mutex-guarded idle list, or makes a
 * new one, and returns healthy clients to the list afterwards. make_rbd_store builds the store and
 * opens one connection at once, so a bad address or key fails at creation. Without the Ceph
 * libraries it always returns null with an error.
 */
#include "apps/cnware-sim/rbd_volume_store.h"

#include "apps/cnware-sim/sim_util.h"

#ifdef CNWARE_SIM_HAVE_CEPH
#include "host/ceph/ceph_client.h"
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace cnware_sim {

// ---------------------------------------------------------------- settings

bool Ceph_Settings::from_json(const js::Object& o, Ceph_Settings& out, std::string& err) {
  // The settings are built in a local copy, so out stays unchanged when any check below fails.
  Ceph_Settings s;
  // A key that is present must hold a plain or secure string. Absent keys take the defaults given
  // to get_s below.
  for (const char* k : {"mon_host", "user", "key", "pool"}) {
    auto it = o.find(k);
    if (it != o.end() && it->second.type() != js::str_type &&
        it->second.type() != js::secure_str_type)
      return err = std::string("Ceph setting \"") + k + "\" must be a text", false;
  }
  s.mon_host = get_s(o, "mon_host");
  s.user = get_s(o, "user", "admin");
  s.key = get_s(o, "key");
  s.pool = get_s(o, "pool", "rbd");
  // mon_host has no default, so an empty value counts the same as a missing one.
  if (s.mon_host.empty()) return err = "Ceph settings lack \"mon_host\"", false;
  // An explicit empty "user" also falls back to admin. An empty "pool" is rejected on the next
  // line instead.
  if (s.user.empty()) s.user = "admin";
  // '/' and '@' are refused because images are named "pool/image" and snapshots "image@snap", as
  // copy builds them.
  if (s.pool.empty() || s.pool.find_first_of("/@") != std::string::npos)
    return err = "bad RBD pool name '" + s.pool + "'", false;
  // "options" is optional. When it is present it must be an object, and it is kept as given for
  // client_options.
  auto opts = o.find("options");
  if (opts != o.end()) {
    if (opts->second.type() != js::obj_type)
      return err = "Ceph setting \"options\" must be an object", false;
    s.options = opts->second.get_obj();
  }
  out = std::move(s);
  return true;
}

js::Object Ceph_Settings::to_json() const {
  // Writes back every scalar field, the key included, so from_json reads the result back into
  // equal settings. "options" is written only when it is non-empty.
  js::Object o{{"mon_host", mon_host}, {"user", user}, {"key", key}, {"pool", pool}};
  if (!options.empty()) o.set("options", options);
  return o;
}

js::Object Ceph_Settings::client_options() const {
  // Without a key, all three auth requirements are "none". With a key they are "cephx" and the key
  // itself is passed on.
  const char* auth = key.empty() ? "none" : "cephx";
  js::Object o{{"mon_host", mon_host},
               {"auth_cluster_required", auth},
               {"auth_service_required", auth},
               {"auth_client_required", auth},
               // A dead cluster fails a call within seconds instead of hanging it.
               {"client_mount_timeout", "10"},
               {"rados_mon_op_timeout", "15"},
               {"rados_osd_op_timeout", "60"}};
  if (!key.empty()) o.set("key", key);
  // The extra options are set after the defaults above.
  for (const auto& kv : options) o.set(kv.first, kv.second);
  return o;
}

#ifdef CNWARE_SIM_HAVE_CEPH

namespace {

// 4 << 20 bytes = 4 MiB, the size of each piece read and written by copy_snapshot.
constexpr size_t COPY_PIECE = 4 << 20;
// Connections kept for reuse; more callers at once get their own, dropped after.
constexpr size_t MAX_IDLE = 4;

// Accepts errno values of either sign, as librbd-style calls return them negated.
std::string errno_text(ssize_t r) {
  return std::strerror(static_cast<int>(r < 0 ? -r : r));
}

class RBD_Volume_Store : public Volume_Store {
 public:
  // Only the user and the derived client options are kept. mon_host, key and any extra options
  // travel inside options_.
  explicit RBD_Volume_Store(const Ceph_Settings& s) : user_(s.user), options_(s.client_options()) {}

  // One connection made and kept, so a wrong address or key shows at start.
  bool check(std::string& err) {
    // When it succeeds, the Lease puts this connection on the idle list, ready for the first call
    // that follows.
    Lease l(*this);
    return l.ok(err);
  }

  bool create(const Volume_Ref& vol, uint64_t capacity, std::string& err) override {
    Lease l(*this);
    bool exists = false;
    // The connection is checked before the image name, so a cluster that is down is reported ahead
    // of a missing image name.
    if (!l.ok(err) || !need_image(vol, err)) return false;
    // The existence check comes first so that an existing image gets its own error message. The
    // check and the create are two separate cluster calls.
    if (!l->image_exists(vol.image, exists)) return l.fail(err);
    if (exists) return err = "RBD image '" + vol.image + "' already exists", false;
    return l->create_image(vol.image, capacity) || l.fail(err);
  }

  bool remove(const Volume_Ref& vol, std::string& err) override {
    Lease l(*this);
    bool exists = false;
    if (!l.ok(err) || !need_image(vol, err)) return false;
    if (!l->image_exists(vol.image, exists)) return l.fail(err);
    // An image that does not exist counts as already removed.
    if (!exists) return true;
    return l->remove_image(vol.image, true) || l.fail(err);
  }

  bool exists(const Volume_Ref& vol) override {
    Lease l(*this);
    std::string err;
    bool found = false;
    // Every failure (no connection, no image name, a failed query) reads as "does not exist".
    return l.ok(err) && !vol.image.empty() && l->image_exists(vol.image, found) && found;
  }

  uint64_t size(const Volume_Ref& vol) override {
    Lease l(*this);
    std::string err;
    uint64_t n = 0;
    // Every failure reads as size 0.
    if (!l.ok(err) || vol.image.empty() || !l->image_size(vol.image, n)) return 0;
    return n;
  }

  // Taken from the state: asking the cluster for every listed disk would
  // make listings slow, and RBD images report no allocation of their own.
  uint64_t allocated(const Volume_Ref& vol) override { return vol.capacity; }

  bool read(const Volume_Ref& vol, void* buf, size_t len, uint64_t off, std::string& err) override {
    Lease l(*this);
    ceph::Ceph_Image img;
    if (!l.ok(err) || !need_image(vol, err)) return false;
    if (!l->open_image(vol.image, img, true)) return l.fail(err);
    char* out = static_cast<char*>(buf);
    // Loops because a read may return fewer bytes than asked for. A return of 0 before len bytes
    // have been read means the end of the image.
    for (size_t done = 0; done < len;) {
      ssize_t n = img.read(off + done, len - done, out + done);
      if (n < 0) return err = "read RBD image '" + vol.image + "': " + errno_text(n), false;
      if (n == 0) return err = "read past the end of the volume", false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool write(const Volume_Ref& vol, const void* buf, size_t len, uint64_t off,
             std::string& err) override {
    Lease l(*this);
    ceph::Ceph_Image img;
    if (!l.ok(err) || !need_image(vol, err)) return false;
    if (!l->open_image(vol.image, img, false)) return l.fail(err);
    // The bounds are tested in two comparisons so that off + len cannot overflow. Example: size
    // 100, off 90, len 20 gives 20 > 10, so the write is refused.
    if (off > img.size() || len > img.size() - off)
      return err = "write past the end of the volume", false;
    if (!write_all(img, off, static_cast<const char*>(buf), len, err)) return false;
    // Success is reported only after the flush returns a non-negative result.
    int r = img.flush();
    if (r < 0) return err = "flush RBD image '" + vol.image + "': " + errno_text(r), false;
    return true;
  }

  // A full copy of a temporary snapshot of src, of its allocated extents
  // only, so the copy is point-in-time and as sparse as the source.
  bool copy(const Volume_Ref& src, const Volume_Ref& dst, std::string& err) override {
    // Both names are checked before a connection is borrowed.
    if (!need_image(src, err) || !need_image(dst, err)) return false;
    Lease l(*this);
    if (!l.ok(err)) return false;
    // The random suffix keeps concurrent copies of the same image from colliding on the snapshot
    // name.
    std::string snap = ".sim-copy-" + random_hex(6);
    if (!l->create_snapshot(src.image, snap)) return l.fail(err);
    bool made = false;
    // copy_snapshot sets made once dst has been created, so the cleanup below knows whether there
    // is an image to delete.
    bool ok = copy_snapshot(*l, src.image + "@" + snap, dst.image, made, err);
    // The temporary snapshot is always removed. A failure to remove it becomes the error only if
    // the copy succeeded; otherwise the copy's own error is kept.
    if (!l->remove_snapshot(src.image, snap) && ok) ok = l.fail(err);
    // A partly written destination is removed, and a failure of that removal is ignored.
    if (!ok && made) l->remove_image(dst.image, true);
    return ok;
  }

  bool snapshot_create(const Volume_Ref& vol, const std::string& snap, std::string& err) override {
    Lease l(*this);
    if (!l.ok(err) || !need_image(vol, err)) return false;
    return l->create_snapshot(vol.image, snap) || l.fail(err);
  }

  bool snapshot_revert(const Volume_Ref& vol, const std::string& snap, std::string& err) override {
    Lease l(*this);
    if (!l.ok(err) || !need_image(vol, err)) return false;
    return l->rollback_snapshot(vol.image, snap) || l.fail(err);
  }

  // A snapshot (or image) that is already gone counts as removed.
  bool snapshot_remove(const Volume_Ref& vol, const std::string& snap, std::string& err) override {
    Lease l(*this);
    bool exists = false;
    std::vector<std::string> names;
    if (!l.ok(err) || !need_image(vol, err)) return false;
    if (!l->image_exists(vol.image, exists)) return l.fail(err);
    if (!exists) return true;
    if (!l->list_snapshots(vol.image, names)) return l.fail(err);
    // A snapshot missing from the image's list counts as removed.
    if (std::find(names.begin(), names.end(), snap) == names.end()) return true;
    return l->remove_snapshot(vol.image, snap) || l.fail(err);
  }

  // No block device driver for RBD here (krbd, rbd-nbd): nothing to attach.
  std::string local_path(const Volume_Ref&) override { return std::string(); }

 private:
  // A connected client for the length of one call; a healthy one goes back
  // to the idle list, so calls reuse connections.
  class Lease {
   public:
    // The idle list is touched only under the lock. Connecting happens outside it, so a slow
    // connect does not block other callers.
    explicit Lease(RBD_Volume_Store& s) : s_(s) {
      {
        std::lock_guard<std::mutex> lock(s_.mu_);
        if (!s_.idle_.empty()) {
          c_ = std::move(s_.idle_.back());
          s_.idle_.pop_back();
        }
      }
      // A new client may fail to connect. ok() then reports that client's last_error.
      if (!c_) {
        c_.reset(new ceph::Ceph_Client(s_.user_, s_.options_, false));
        c_->connect();
      }
    }
    // Disconnected clients, and any beyond MAX_IDLE, are destroyed together with the Lease.
    ~Lease() {
      if (!c_ || !c_->connected()) return;
      std::lock_guard<std::mutex> lock(s_.mu_);
      if (s_.idle_.size() < MAX_IDLE) s_.idle_.push_back(std::move(c_));
    }
    // Each public call checks ok() before it uses the client.
    bool ok(std::string& err) {
      if (c_->connected()) return true;
      err = c_->last_error();
      return false;
    }
    // Always returns false, which allows the pattern call() || l.fail(err).
    bool fail(std::string& err) {
      err = c_->last_error();
      return false;
    }
    ceph::Ceph_Client* operator->() { return c_.get(); }
    ceph::Ceph_Client& operator*() { return *c_; }

   private:
    RBD_Volume_Store& s_;
    std::unique_ptr<ceph::Ceph_Client> c_;
  };

  static bool need_image(const Volume_Ref& vol, std::string& err) {
    if (!vol.image.empty()) return true;
    err = "volume '" + vol.name + "' has no RBD image";
    return false;
  }

  static bool write_all(ceph::Ceph_Image& img, uint64_t off, const char* data, size_t len,
                        std::string& err) {
    for (size_t done = 0; done < len;) {
      ssize_t n = img.write(off + done, len - done, data + done);
      // A write returning 0 would never make progress, so 0 counts as a failure and is reported as
      // EIO.
      if (n <= 0)
        return err = "write RBD image '" + img.spec() + "': " + errno_text(n ? n : -EIO), false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads only the extents listed as changed in the snapshot. The destination is created at the
  // snapshot's size, so ranges that are not listed stay unwritten.
  static bool copy_snapshot(ceph::Ceph_Client& c, const std::string& from, const std::string& to,
                            bool& made, std::string& err) {
    ceph::Ceph_Snapshot snap;
    ceph::Extents extents;
    if (!c.open_snapshot(from, snap, true) ||
        !snap.get_changed_blocks("", extents, 12, ceph::Extent{0, 0}, true, {}, true, false) ||
        !c.create_image(to, snap.size()))
      return err = c.last_error(), false;
    // Set as soon as the image exists, even though the steps after this can still fail.
    made = true;
    ceph::Ceph_Image out;
    if (!c.open_image(to, out, false)) return err = c.last_error(), false;
    // One buffer is reused for every piece of every extent.
    std::vector<char> buf(COPY_PIECE);
    for (const ceph::Extent& e : extents) {
      for (uint64_t off = e.offset; off < e.end();) {
        // Example: an extent of 10 MiB is copied as pieces of 4, 4 and 2 MiB.
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), e.end() - off));
        ssize_t r = snap.read(off, n, buf.data());
        // Any short read fails the copy. A negative r keeps its own errno, and a short positive
        // count is reported as EIO.
        if (r != static_cast<ssize_t>(n))
          return err = "read RBD snapshot '" + from + "': " + errno_text(r < 0 ? r : -EIO), false;
        if (!write_all(out, off, buf.data(), n, err)) return false;
        off += n;
      }
    }
    int r = out.flush();
    if (r < 0) return err = "flush RBD image '" + to + "': " + errno_text(r), false;
    return true;
  }

  std::string user_;
  js::Object options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<ceph::Ceph_Client>> idle_;
};

}  // namespace

std::unique_ptr<Volume_Store> make_rbd_store(const Ceph_Settings& settings, std::string& err) {
  std::unique_ptr<RBD_Volume_Store> store(new RBD_Volume_Store(settings));
  // check() makes the first connection. If it fails, the store is dropped and null is returned
  // with err set.
  if (!store->check(err)) return nullptr;
  return store;
}

#else

// Without the Ceph libraries an RBD store can never be made, and this error is returned instead.
std::unique_ptr<Volume_Store> make_rbd_store(const Ceph_Settings&, std::string& err) {
  err = "this cnware-sim was built without the Ceph client libraries (librbd, librados)";
  return nullptr;
}

#endif

}  // namespace cnware_sim
