/*
 * Wraps one RBD snapshot reached over its own Ceph connection. open() binds the snapshot once and
 * records its URI. read() and read_many() then pass straight to the snapshot handle, and any
 * result other than complete success becomes a logged failure.
 */
#include "module/servant/ceph_snap_client.h"

#include "host/log.h"
#include "module/velo/check.h"

#include <cerrno>
#include <cstring>

namespace cnware {

Ceph_Snap_Client::Ceph_Snap_Client(const std::string& client_id, const json_spirit::Object& conf)
    : clnt_(client_id, conf, true) {}

bool Ceph_Snap_Client::open(const std::string& snapshot_uri) {
  // snapshot_uri_ is set only by a successful open, so it also serves as the opened flag and a
  // second open() fails here.
  if (!VELO_CHECK_TRUE(snapshot_uri_.empty())) return false;
  if (!VELO_CHECK_MSG(!snapshot_uri.empty(), "snapshot_uri is empty")) return false;
  if (!clnt_.open_snapshot(snapshot_uri, snapshot_, true)) {
    VLOG_ERROR("Failed to open Ceph snapshot '%s'.\n", snapshot_uri.c_str());
    return false;
  }
  snapshot_uri_ = snapshot_uri;
  return true;
}

ssize_t Ceph_Snap_Client::read(char* buffer, size_t length, uint64_t offset) {
  // An unopened snapshot yields -EBADF, so the log shows a bad descriptor error.
  ssize_t n = snapshot_.is_open() ? snapshot_.read(offset, length, buffer, READ_FLAGS) : -EBADF;
  // Example: length 4096 and n 4096 returns 4096. If n is 1000, err stays 0 and the log says
  // "unexpected end of image".
  if (n >= 0 && static_cast<size_t>(n) == length) return n;
  // A short read (the end of the image) carries no error number.
  int err = n < 0 ? static_cast<int>(-n) : 0;
  VLOG_ERROR("Failed to read %Q bytes from offset %Q of snapshot '%s', error=%d, %s\n",
             static_cast<uint64_t>(length), offset, snapshot_uri_.c_str(), static_cast<int>(n),
             err ? strerror(err) : "unexpected end of image");
  return -1;
}

bool Ceph_Snap_Client::read_many(const std::vector<ceph::Ceph_Snapshot::Read_Request>& requests) {
  // A result of 0 means every extent was read. A negative result is an errno, which is why
  // strerror gets -rc.
  int rc = snapshot_.is_open() ? snapshot_.read_many(requests, READ_FLAGS) : -EBADF;
  if (rc == 0) return true;
  VLOG_ERROR("Failed to read %Q extents from offset %Q of snapshot '%s', error=%d, %s\n",
             static_cast<uint64_t>(requests.size()),
             requests.empty() ? uint64_t(0) : requests.front().offset, snapshot_uri_.c_str(), rc,
             strerror(-rc));
  return false;
}

}  // namespace cnware
