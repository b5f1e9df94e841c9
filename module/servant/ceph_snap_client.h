// Ceph_Snap_Client: one RBD snapshot opened for reading, over its own Ceph
// connection (user name and configuration options as for ceph::Ceph_Client).
// Reads move whole buffers; anything less than asked is a logged failure.
// Once open, read() and read_many() may run on several threads at once: the
// chunks of one disk share one object (one connection and one image handle
// for the disk). open() and destruction are never concurrent with them.
#pragma once

#include "host/ceph/ceph_client.h"
#include "json/value.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

class Ceph_Snap_Client {
 public:
  // Connects at once; a failed connection makes open() fail.
  Ceph_Snap_Client(const std::string& client_id, const json_spirit::Object& conf);
  Ceph_Snap_Client(const Ceph_Snap_Client&) = delete;
  Ceph_Snap_Client& operator=(const Ceph_Snap_Client&) = delete;

  // Opens the snapshot "ceph://pool/image@snap" (or "pool/image@snap").
  // Opening twice or an empty URI is a programming error.
  bool open(const std::string& snapshot_uri);
  // Reads exactly length bytes at offset: length, or -1 (logged).
  ssize_t read(char* buffer, size_t length, uint64_t offset);
  // Reads a batch of extents, all in flight at once; false (logged) when
  // any read fails or comes back short.
  bool read_many(const std::vector<ceph::Ceph_Snapshot::Read_Request>& requests);
  // Appends to blocks the extents, widened to 4 KiB, that changed since
  // from_snapshot of the same image (every extent holding data, or the
  // whole image unless valid_data_only, when from_snapshot is empty), as
  // ceph::Ceph_Snapshot::get_changed_blocks. False (logged) on failure or
  // once cancel answers true.
  template <class Blocks>
  bool get_changed_blocks(const std::string& from_snapshot, Blocks& blocks, bool valid_data_only,
                          const ceph::Cancel_Predicate& cancel) {
    return snapshot_.get_changed_blocks(from_snapshot, blocks, 12, ceph::Extent{0, 0},
                                        valid_data_only, cancel, true, false);
  }

  const std::string& snapshot_uri() const { return snapshot_uri_; }
  // Size of the image as of the snapshot (0 when not open).
  uint64_t size() const { return snapshot_.is_open() ? snapshot_.size() : 0; }

 private:
  // librados operation flag: a sequential access hint.
  static constexpr int READ_FLAGS = 8;

  ceph::Ceph_Client clnt_;
  ceph::Ceph_Snapshot snapshot_;
  std::string snapshot_uri_;
};

}  // namespace cnware
