/*
 * Opens a file or block device for positional reads and writes that move whole buffers, and pairs
 * two such descriptors in Device_IO: aligned transfers take an O_DIRECT descriptor and the rest
 * take a page-cache one, opened on first need. Device_IO::open must run before any transfer; it
 * probes direct I/O first and records the file type that zero() later uses to choose between
 * BLKZEROOUT and fallocate. Failures are logged here with errno and the path, so callers only test
 * the return value.
 */
#include "module/servant/file_io.h"

#include "host/log.h"
#include "module/velo/check.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cnware {

namespace {

// strerror of err; an end of file (err 0) is named as such, not "Success".
const char* error_text(int err) {
  // A read that hits the end of the file leaves err at 0, and strerror(0) would print "Success" in
  // a failure log.
  return err == 0 ? "unexpected end of file" : strerror(err);
}

}  // namespace

File_IO::~File_IO() {
  if (handle_ >= 0) ::close(handle_);
}

bool File_IO::open(const std::string& local_path, int flags) {
  // local_path_ is set only after a successful open, so a non-empty path means a descriptor is
  // already held and would leak.
  if (!VELO_CHECK_TRUE(local_path_.empty())) return false;
  if (!VELO_CHECK_MSG(!local_path.empty(), "local_path is empty")) return false;
  int fd;
  // Retried on EINTR so that a signal does not fail the open; O_CLOEXEC keeps the descriptor out
  // of any child process.
  do fd = ::open(local_path.c_str(), flags | O_CLOEXEC, CREATE_MODE);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    VLOG_ERROR("Failed to open '%s', errno=%d, %s\n", local_path.c_str(), err, strerror(err));
    return false;
  }
  handle_ = fd;
  local_path_ = local_path;
  return true;
}

ssize_t File_IO::pread(void* buffer, size_t length, uint64_t offset) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  int err = 0;
  // A read of 4096 bytes that returns 1024 continues at offset+1024 for the remaining 3072.
  while (done < length) {
    ssize_t n = ::pread(handle_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : 0;
      break;
    }
  }
  if (done == length) return static_cast<ssize_t>(length);
  VLOG_ERROR("Failed to read %Q bytes from offset %Q of '%s', errno=%d, %s\n",
             static_cast<uint64_t>(length), offset, local_path_.c_str(), err, error_text(err));
  return -1;
}

ssize_t File_IO::pwrite(const void* buffer, size_t length, uint64_t offset) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  int err = 0;
  while (done < length) {
    ssize_t n = ::pwrite(handle_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : ENOSPC;  // a write that moves nothing: the device is full
      break;
    }
  }
  if (done == length) return static_cast<ssize_t>(length);
  VLOG_ERROR("Failed to write %Q bytes to offset %Q of '%s', errno=%d, %s\n",
             static_cast<uint64_t>(length), offset, local_path_.c_str(), err, strerror(err));
  return -1;
}

int File_IO::fsync() {
  int rc = ::fsync(handle_);
  if (rc != 0) {
    int err = errno;
    VLOG_ERROR("Failed to fsync file %s, errno=%d, %s\n", local_path_.c_str(), err, strerror(err));
  }
  return rc;
}

bool Device_IO::open(const std::string& local_path, int flags) {
  flags_ = flags;
  // The trial open only tells whether the device accepts O_DIRECT; it is closed at once, and on
  // refusal only the page-cache descriptor is opened.
  int probe = ::open(local_path.c_str(), flags | O_DIRECT | O_CLOEXEC);
  bool opened;
  if (probe >= 0) {
    ::close(probe);
    opened = has_direct_ = direct_.open(local_path, flags | O_DIRECT);
  } else {
    opened = buffered_.open(local_path, flags);
  }
  struct stat st;
  int fd = has_direct_ ? direct_.handle() : buffered_.handle();
  // fstat runs only after a successful open; otherwise type_ stays 0, which zero() treats as
  // neither a block device nor a regular file.
  type_ = opened && ::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
  return opened;
}

bool Device_IO::aligned(const void* buffer, size_t length, uint64_t offset) const {
  // With DIRECT_ALIGN 4096, a buffer at an address that is a multiple of 4096, with length 8192
  // and offset 4096, goes direct; offset 512 sends the same call through the page cache.
  return has_direct_ && reinterpret_cast<uintptr_t>(buffer) % DIRECT_ALIGN == 0 &&
         length % DIRECT_ALIGN == 0 && offset % DIRECT_ALIGN == 0;
}

File_IO* Device_IO::buffered() {
  // When direct I/O is on, buffered_ is opened here with the saved flags. If open() failed
  // entirely, direct_ holds no path, File_IO::open refuses the empty path, and nullptr results.
  if (buffered_.handle() < 0 && !buffered_.open(direct_.local_path(), flags_)) return nullptr;
  return &buffered_;
}

ssize_t Device_IO::pread(void* buffer, size_t length, uint64_t offset) {
  if (aligned(buffer, length, offset)) return direct_.pread(buffer, length, offset);
  File_IO* io = buffered();
  return io ? io->pread(buffer, length, offset) : -1;
}

ssize_t Device_IO::pwrite(const void* buffer, size_t length, uint64_t offset) {
  if (aligned(buffer, length, offset)) return direct_.pwrite(buffer, length, offset);
  File_IO* io = buffered();
  return io ? io->pwrite(buffer, length, offset) : -1;
}

int Device_IO::zero(uint64_t offset, uint64_t length) {
  File_IO& io = has_direct_ ? direct_ : buffered_;
  if (length == 0) return 1;
  if (io.handle() < 0) return 0;
  int r = -1;
  if (S_ISBLK(type_)) {
    uint64_t range[2] = {offset, length};
    r = ::ioctl(io.handle(), BLKZEROOUT, range);
  } else if (S_ISREG(type_)) {
    r = ::fallocate(io.handle(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE,
                    static_cast<off_t>(offset), static_cast<off_t>(length));
  } else {
    return 0;
  }
  if (r == 0) return 1;
  // Not offered here, or not for this alignment: the caller writes zeros.
  if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == ENOSYS) return 0;
  int err = errno;
  VLOG_ERROR("Failed to zero %Q bytes at offset %Q of '%s', errno=%d, %s\n", length, offset,
             io.local_path().c_str(), err, strerror(err));
  return -1;
}

int Device_IO::fsync() {
  int r = 0;
  // Both descriptors may hold written data. The direct one is flushed even when the buffered one
  // fails, and the first failure decides the result.
  if (buffered_.handle() >= 0) r = buffered_.fsync();
  if (has_direct_) {
    int d = direct_.fsync();
    if (r == 0) r = d;
  }
  return r;
}

}  // namespace cnware
