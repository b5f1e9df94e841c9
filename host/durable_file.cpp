#include "host/durable_file.h"

#include "host/directory.h"
#include "host/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

namespace corvanta {

namespace {
// Bytes gathered before their writeback is started.
constexpr uint64_t WRITEBACK_STEP = 8 << 20;
}  // namespace

bool Durable_File::fail(const std::string& what) {
  errno_ = errno;
  error_ = what + ": " + std::strerror(errno_);
  abandon();
  return false;
}

bool Durable_File::open(const std::string& path, unsigned mode) {
  abandon();
  error_.clear();
  errno_ = 0;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // At most DURABLE_PART_NAME bytes of the name go into the temporary's,
  // so every name the file system takes has a temporary that fits too.
  std::string tmpl =
      dir + "/" + DURABLE_PART_PREFIX + name.substr(0, DURABLE_PART_NAME) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) return fail("cannot create '" + tmpl + "'");
  temp_ = buf.data();
  path_ = path;
  size_ = 0;
  written_back_ = 0;
  // Held until the descriptor closes: the mark of a live writer.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock '" + temp_ + "'");
  // The umask must neither widen nor narrow the mode asked for.
  if (::fchmod(fd_, mode) != 0) return fail("cannot set the mode of '" + temp_ + "'");
  return true;
}

bool Durable_File::write(const void* data, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return fail("no file is open for writing");
  }
  const char* c = static_cast<const char*>(data);
  while (n) {
    ssize_t w = ::write(fd_, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write to '" + temp_ + "' failed");
    }
    c += w;
    n -= static_cast<size_t>(w);
    size_ += static_cast<uint64_t>(w);
  }
  start_writeback();
  return true;
}

bool Durable_File::write(const struct iovec* pieces, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return fail("no file is open for writing");
  }
  std::vector<iovec> left(pieces, pieces + count);
  size_t i = 0;
  while (i < left.size()) {
    if (left[i].iov_len == 0) {
      ++i;
      continue;
    }
    ssize_t w =
        ::writev(fd_, &left[i], static_cast<int>(std::min<size_t>(left.size() - i, IOV_MAX)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write to '" + temp_ + "' failed");
    }
    size_ += static_cast<uint64_t>(w);
    // Past what was written: whole pieces, then part of one.
    for (size_t done = static_cast<size_t>(w); done > 0;) {
      if (done >= left[i].iov_len) {
        done -= left[i].iov_len;
        ++i;
      } else {
        left[i].iov_base = static_cast<char*>(left[i].iov_base) + done;
        left[i].iov_len -= done;
        done = 0;
      }
    }
  }
  start_writeback();
  return true;
}

// A large file's pages would otherwise stay dirty until commit's fsync (or
// the kernel's own writeback seconds later), so the disk would idle while
// the file is written and the whole file would wait for it at the end. A
// write started every few MiB keeps the disk busy meanwhile and leaves
// commit little to flush. A failure here is ignored: commit's fsync reports
// any error of the writes.
void Durable_File::start_writeback() {
  if (size_ - written_back_ < WRITEBACK_STEP) return;
  ::sync_file_range(fd_, static_cast<off_t>(written_back_),
                    static_cast<off_t>(size_ - written_back_), SYNC_FILE_RANGE_WRITE);
  written_back_ = size_;
}

bool Durable_File::commit() {
  if (fd_ < 0) {
    errno = EBADF;
    return fail("no file is open for writing");
  }
  if (::fsync(fd_) != 0) return fail("fsync of '" + temp_ + "' failed");
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail("rename to '" + path_ + "' failed");
  temp_.clear();
  ::close(fd_);
  fd_ = -1;
  size_t slash = path_.rfind('/');
  if (!fsync_dir(slash == std::string::npos ? "." : path_.substr(0, slash))) {
    errno_ = errno;
    error_ = "'" + path_ +
             "' is in place but its directory could not be flushed: " + std::strerror(errno_);
    return false;
  }
  return true;
}

void Durable_File::abandon() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool write_file_durable(const std::string& path, std::string_view text, unsigned mode,
                        std::string* error) {
  Durable_File f;
  if (f.open(path, mode) && f.write(text.data(), text.size()) && f.commit()) return true;
  if (error) *error = f.error();
  return false;
}

namespace {

bool is_part_name(const char* name) {
  return std::strncmp(name, DURABLE_PART_PREFIX, std::strlen(DURABLE_PART_PREFIX)) == 0;
}

// Removes one temporary when its lock is free; the lock is held while it is
// unlinked so a writer cannot be mistaken for dead in between.
void sweep_one(const std::string& path, time_t cutoff, Sweep_Result& result) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // gone meanwhile (committed or abandoned)
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime > cutoff) {
    ::close(fd);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) ++result.live;
    ::close(fd);
    return;
  }
  if (::unlink(path.c_str()) == 0) {
    ++result.files;
    result.bytes += static_cast<uint64_t>(st.st_size);
    VLOG_DEBUG("Removed '%s' (%Q bytes) of a writer that died.\n", path.c_str(),
               static_cast<uint64_t>(st.st_size));
  } else if (errno != ENOENT) {
    ++result.failed;
    VLOG_WARNING("Cannot remove '%s', errno=%d, %m\n", path.c_str(), errno);
  }
  ::close(fd);
}

void sweep_dir(const std::string& dir, time_t cutoff, Sweep_Result& result) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno != ENOENT) {
      ++result.failed;
      VLOG_WARNING("Cannot read directory '%s', errno=%d, %m\n", dir.c_str(), errno);
    }
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    std::string p = dir + "/" + n;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR)
      subdirs.push_back(std::move(p));
    else if (type == DT_REG && is_part_name(n))
      sweep_one(p, cutoff, result);
  }
  ::closedir(d);
  for (auto& s : subdirs) sweep_dir(s, cutoff, result);
}

}  // namespace

void sweep_part_files(const std::string& dir, int64_t older_than_seconds, Sweep_Result& result) {
  sweep_dir(dir, ::time(nullptr) - static_cast<time_t>(older_than_seconds), result);
}

}  // namespace corvanta
