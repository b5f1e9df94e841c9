// File_IO: one opened file or block device with positional reads and writes
// that move whole buffers (short transfers are continued; anything less
// than asked is a logged failure). Owns its descriptor, closed on
// destruction. Positional calls share no file offset, so separate File_IO
// objects may read one device from separate threads; one object is used by
// one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cnware {

class File_IO {
 public:
  static constexpr mode_t CREATE_MODE = 0640;

  File_IO() = default;
  ~File_IO();
  File_IO(const File_IO&) = delete;
  File_IO& operator=(const File_IO&) = delete;

  // Opens local_path with the open(2) flags (mode 0640 when it creates).
  // Opening twice or an empty path is a programming error.
  bool open(const std::string& local_path, int flags);
  // Reads exactly length bytes at offset: length, or -1 (logged).
  ssize_t pread(void* buffer, size_t length, uint64_t offset);
  // Writes exactly length bytes at offset: length, or -1 (logged).
  ssize_t pwrite(const void* buffer, size_t length, uint64_t offset);
  // 0, or the failing result of fsync(2) (logged).
  int fsync();

  int handle() const { return handle_; }
  const std::string& local_path() const { return local_path_; }

 private:
  int handle_ = -1;
  std::string local_path_;
};

}  // namespace cnware
