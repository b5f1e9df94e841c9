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

// Device_IO: a block device (or file) read and written with direct I/O
// wherever the buffer, offset and length are aligned to DIRECT_ALIGN, and
// through the page cache otherwise (or where the device refuses direct
// I/O). Direct transfers skip the kernel's copy through the page cache,
// which costs more CPU than the transfer itself on cold data. One object
// is used by one thread.
class Device_IO {
 public:
  static constexpr uint64_t DIRECT_ALIGN = 4096;

  // Opens local_path with the open(2) flags (O_RDONLY or O_WRONLY).
  bool open(const std::string& local_path, int flags);
  // As File_IO's.
  ssize_t pread(void* buffer, size_t length, uint64_t offset);
  ssize_t pwrite(const void* buffer, size_t length, uint64_t offset);
  // Flushes both ways of writing; 0 or the failing fsync's result.
  int fsync();
  // Zeroes length bytes at offset by asking the device (BLKZEROOUT, which
  // a device may do without moving the zeros) or the file's file system
  // (FALLOC_FL_ZERO_RANGE): 1 when done, 0 when neither can (nothing
  // changed), -1 on failure (logged). It uses only the descriptor open()
  // made, so it may run beside pwrite() of other ranges on another thread.
  int zero(uint64_t offset, uint64_t length);

 private:
  bool aligned(const void* buffer, size_t length, uint64_t offset) const;
  // The page-cache handle, opened on first use when direct I/O is on.
  File_IO* buffered();

  File_IO direct_;
  File_IO buffered_;
  bool has_direct_ = false;
  int flags_ = 0;
  mode_t type_ = 0;  // S_IFBLK, S_IFREG, ... of what open() opened
};

}  // namespace cnware
