// Where volume data lives. The simulator speaks to one Volume_Store per
// back end; File_Volume_Store keeps each volume as a sparse file under the
// state directory, the RBD store (rbd_volume_store.h) keeps volumes of
// DISTRIBUTE pools as RBD images. Thread-safe: calls on different volumes may
// run at once; the caller serialises changes to one volume.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cnware_sim {

// One volume as the store sees it.
struct Volume_Ref {
  std::string id;
  std::string pool_id;
  std::string name;
  std::string image;      // "pool/image" of an RBD-backed volume, else empty
  uint64_t capacity = 0;  // as recorded in the state
};

class Volume_Store {
 public:
  virtual ~Volume_Store() = default;
  // Creates an empty (all-zero) volume of capacity bytes.
  virtual bool create(const Volume_Ref& vol, uint64_t capacity, std::string& err) = 0;
  virtual bool remove(const Volume_Ref& vol, std::string& err) = 0;
  virtual bool exists(const Volume_Ref& vol) = 0;
  virtual uint64_t size(const Volume_Ref& vol) = 0;
  // Bytes really allocated (the volume's "allocation").
  virtual uint64_t allocated(const Volume_Ref& vol) = 0;
  // Reads or writes exactly len bytes at off; false on any error or past the end.
  virtual bool read(const Volume_Ref& vol, void* buf, size_t len, uint64_t off,
                    std::string& err) = 0;
  virtual bool write(const Volume_Ref& vol, const void* buf, size_t len, uint64_t off,
                     std::string& err) = 0;
  // Makes dst a point-in-time copy of src (dst must not exist).
  virtual bool copy(const Volume_Ref& src, const Volume_Ref& dst, std::string& err) = 0;
  // Internal snapshots of one volume, by name: keep, bring back, drop.
  virtual bool snapshot_create(const Volume_Ref& vol, const std::string& snap,
                               std::string& err) = 0;
  virtual bool snapshot_revert(const Volume_Ref& vol, const std::string& snap,
                               std::string& err) = 0;
  virtual bool snapshot_remove(const Volume_Ref& vol, const std::string& snap,
                               std::string& err) = 0;
  // A local file that a loop device can be set up on; empty when the store
  // has none (the caller then refuses to attach).
  virtual std::string local_path(const Volume_Ref& vol) = 0;
};

class File_Volume_Store : public Volume_Store {
 public:
  explicit File_Volume_Store(std::string root) : root_(std::move(root)) {}
  bool create(const Volume_Ref& vol, uint64_t capacity, std::string& err) override;
  bool remove(const Volume_Ref& vol, std::string& err) override;
  bool exists(const Volume_Ref& vol) override;
  uint64_t size(const Volume_Ref& vol) override;
  uint64_t allocated(const Volume_Ref& vol) override;
  bool read(const Volume_Ref& vol, void* buf, size_t len, uint64_t off, std::string& err) override;
  bool write(const Volume_Ref& vol, const void* buf, size_t len, uint64_t off,
             std::string& err) override;
  bool copy(const Volume_Ref& src, const Volume_Ref& dst, std::string& err) override;
  bool snapshot_create(const Volume_Ref& vol, const std::string& snap, std::string& err) override;
  bool snapshot_revert(const Volume_Ref& vol, const std::string& snap, std::string& err) override;
  bool snapshot_remove(const Volume_Ref& vol, const std::string& snap, std::string& err) override;
  std::string local_path(const Volume_Ref& vol) override { return path(vol); }

 private:
  std::string path(const Volume_Ref& vol) const;
  std::string snap_path(const Volume_Ref& vol, const std::string& snap) const;
  std::string root_;
};

// Copies the data regions of one file to another of the same size, leaving
// holes where the source has holes (SEEK_DATA/SEEK_HOLE, copy_file_range), so
// big sparse volumes copy cheaply. dst is created or truncated.
bool copy_sparse(const std::string& src, const std::string& dst, std::string& err);

// Deterministic guest content: fills [off, off+len) of the buffer as the
// pseudo-random bytes a volume seeded with seed holds at those offsets.
void fill_pattern(uint64_t seed, uint64_t off, unsigned char* buf, size_t len);
uint64_t seed_of(const std::string& text);

}  // namespace cnware_sim
