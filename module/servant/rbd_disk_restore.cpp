#include "module/servant/rbd_disk_restore.h"

#include "host/log.h"
#include "json/lookup.h"
#include "module/servant/vm_restore.h"

#include <algorithm>
#include <cstring>

namespace cnware {

namespace {

bool all_zero(const char* data, size_t n) {
  static const char zeros[4096] = {};
  while (n) {
    size_t k = std::min(n, sizeof zeros);
    if (std::memcmp(data, zeros, k) != 0) return false;
    data += k;
    n -= k;
  }
  return true;
}

// Writes of one piece into the disk's shared image; finish() flushes what
// this piece wrote (and what others wrote meanwhile).
class Image_Sink : public Disk_Restore::Sink {
 public:
  Image_Sink(ceph::Ceph_Image& image, const std::string& uri, bool skip_zeros)
      : image_(image), uri_(uri), skip_zeros_(skip_zeros) {}

  bool write(const char* data, size_t n, uint64_t offset) override {
    if (skip_zeros_ && all_zero(data, n)) return true;
    ssize_t r = image_.write(offset, n, data, 64);
    if (r < 0) {
      VLOG_ERROR("Failed to write %Q bytes to offset %Q of '%s', errno=%d, %s\n",
                 static_cast<uint64_t>(n), offset, uri_.c_str(), static_cast<int>(-r),
                 strerror(static_cast<int>(-r)));
      return false;
    }
    if (static_cast<size_t>(r) != n) {
      VLOG_ERROR("Short write of %Q bytes at offset %Q of '%s': %Q written.\n",
                 static_cast<uint64_t>(n), offset, uri_.c_str(), static_cast<uint64_t>(r));
      return false;
    }
    return true;
  }

  // A new image reads as zeros already; elsewhere Ceph zeroes the range
  // without being sent the zeros.
  int zero(uint64_t offset, uint64_t length) override {
    if (skip_zeros_) return 1;
    int r = image_.discard(offset, length);
    if (r == 0) return 1;
    VLOG_ERROR("Failed to zero %Q bytes at offset %Q of '%s', errno=%d, %s\n", length, offset,
               uri_.c_str(), -r, strerror(-r));
    return -1;
  }

  // A single OSD keeps busy only with many writes in flight, and a buffer
  // is free again only when its slowest write is done: so the restore's
  // buffer is cut in quarters (of at least 1 MiB, each going out as 1 MiB
  // writes at once) and eight of them are written at a time.
  int writers() const override { return 8; }
  size_t buffer_size(size_t asked) const override { return std::max<size_t>(asked / 4, 1 << 20); }

  bool finish() override {
    int r = image_.flush();
    if (r < 0) {
      VLOG_ERROR("Failed to flush '%s', errno=%d, %s\n", uri_.c_str(), -r, strerror(-r));
      return false;
    }
    return true;
  }

 private:
  ceph::Ceph_Image& image_;
  const std::string& uri_;
  bool skip_zeros_;
};

}  // namespace

bool RBD_Disk_Restore::prepare_restore() {
  const Storage_Pool_Cache& pools = vm_restore_.pool_cache();
  auto pool = pools.find(target_vol_.storage_pool_id);
  if (pool == pools.end()) return false;
  auto conf = vm_restore_.ceph_cache().find(pool->second.storage_san_id);
  if (conf == vm_restore_.ceph_cache().end()) return false;
  ceph_config_ = conf->second;
  // Every byte is written once from the piece's own buffer: librbd's cache
  // would only copy it again.
  if (!json_spirit::object_get_value(ceph_config_.conf, "rbd_cache"))
    ceph_config_.conf.set("rbd_cache", "false");
  // Nor need librbd copy it for sending: a buffer is not touched again until
  // every write from it has completed.
  if (!json_spirit::object_get_value(ceph_config_.conf, "rbd_disable_zero_copy_writes"))
    ceph_config_.conf.set("rbd_disable_zero_copy_writes", "false");
  target_image_uri_ = "ceph://" + target_vol_.path;
  return true;
}

ceph::Ceph_Image* RBD_Disk_Restore::image() {
  std::lock_guard<std::mutex> lock(image_lock_);
  if (image_.is_open()) return &image_;
  client_ = std::make_unique<ceph::Ceph_Client>(ceph_config_.client_id, ceph_config_.conf, true);
  if (client_->open_image(target_image_uri_, image_, false)) return &image_;
  VLOG_ERROR("Failed to open Ceph image '%s'.\n", target_image_uri_.c_str());
  client_.reset();
  return nullptr;
}

bool RBD_Disk_Restore::post_restore() {
  std::lock_guard<std::mutex> lock(image_lock_);
  image_.close();
  client_.reset();
  return true;
}

std::unique_ptr<Disk_Restore::Sink> RBD_Disk_Restore::open_sink(unsigned bset_order) {
  ceph::Ceph_Image* img = image();
  if (!img) return nullptr;
  return std::make_unique<Image_Sink>(*img, target_image_uri_, new_volume_ && bset_order == 0);
}

}  // namespace cnware
