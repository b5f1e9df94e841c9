#include "module/servant/rbd_disk_restore.h"

#include "host/ceph/ceph_client.h"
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

class Image_Sink : public Disk_Restore::Sink {
 public:
  Image_Sink(const Ceph_Conf& conf, std::string uri, bool skip_zeros)
      : client_(conf.client_id, conf.conf, true), uri_(std::move(uri)), skip_zeros_(skip_zeros) {}

  bool open() {
    if (client_.open_image(uri_, image_, false)) return true;
    VLOG_ERROR("Failed to open Ceph image '%s'.\n", uri_.c_str());
    return false;
  }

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

  bool finish() override {
    int r = image_.flush();
    if (r < 0) {
      VLOG_ERROR("Failed to flush '%s', errno=%d, %s\n", uri_.c_str(), -r, strerror(-r));
      return false;
    }
    image_.close();
    return true;
  }

 private:
  ceph::Ceph_Client client_;
  ceph::Ceph_Image image_;
  std::string uri_;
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
  target_image_uri_ = "ceph://" + target_vol_.path;
  return true;
}

std::unique_ptr<Disk_Restore::Sink> RBD_Disk_Restore::open_sink(unsigned bset_order) {
  auto sink =
      std::make_unique<Image_Sink>(ceph_config_, target_image_uri_, new_volume_ && bset_order == 0);
  if (!sink->open()) return nullptr;
  return sink;
}

}  // namespace cnware
