#include "host/durable_file.h"

#include "host/directory.h"
#include "host/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvanta {

namespace {
// Bytes gathered before their writeback is started.
constexpr uint64_t WRITEBACK_STEP = 8 << 20;

// Writes n bytes at offset; 0 or the errno of the failure.
int write_at(int fd, const char* data, size_t n, uint64_t offset) {
  while (n) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

// A streamed file's two buffers and the thread that writes a full one at
// its offset while the caller fills the other. The caller's side (put,
// finish) runs on one thread at a time; the lock guards the hand-off.
struct Durable_File::Stream {
  Stream(int file, size_t buffer_size) : fd(file), size(buffer_size) {
    int flags = ::fcntl(fd, F_GETFL);
    direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
  }
  ~Stream() {
    stop();
    for (char* b : buffers)
      if (b) ::munmap(b, size);
  }

  // Copies n bytes in, handing each full buffer to the writer. False with
  // errno set when a buffer cannot be had or an earlier write failed.
  bool put(const char* data, size_t n) {
    while (n) {
      char*& b = buffers[filling];
      if (!b) {
        // Mapped, not allocated: page-aligned for direct I/O, and given
        // back to the system when the file is done.
        void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        b = static_cast<char*>(m);
      }
      size_t k = std::min(n, size - filled);
      std::memcpy(b + filled, data, k);
      filled += k;
      data += k;
      n -= k;
      if (filled == size && !hand_off()) return false;
    }
    return true;
  }

  // Writes what is left and waits for every write; false with errno set.
  bool finish() {
    if (!wait_idle()) return false;
    stop();
    if (filled == 0) return true;
    // The tail is not a whole number of blocks: it goes through the page
    // cache, and commit's fsync takes it to the disk.
    if (direct) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) return false;
      direct = false;
    }
    int e = write_at(fd, buffers[filling], filled, offset);
    if (e) {
      errno = e;
      return false;
    }
    offset += filled;
    filled = 0;
    return true;
  }

 private:
  // Waits until the writer holds no buffer; false with errno set when one
  // of its writes failed.
  bool wait_idle() {
    std::unique_lock<std::mutex> l(lock);
    done.wait(l, [this] { return !pending; });
    if (error) errno = error;
    return error == 0;
  }

  bool hand_off() {
    if (!wait_idle()) return false;
    {
      std::lock_guard<std::mutex> l(lock);
      job_data = buffers[filling];
      job_offset = offset;
      pending = true;
    }
    if (!writer.joinable()) {
      try {
        writer = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: this one writes, as an unstreamed file would.
        write_job();
      }
    }
    work.notify_one();
    offset += size;
    filling ^= 1;
    filled = 0;
    return true;
  }

  void write_job() {
    int e = write_at(fd, job_data, size, job_offset);
    // A file system may take the flag and still refuse the alignment: the
    // buffer goes again, and the rest of the file, through the page cache.
    if (e == EINVAL && direct) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0) {
        direct = false;
        e = write_at(fd, job_data, size, job_offset);
      }
    }
    // Through the page cache, the disk is started on the buffer at once.
    if (!e && !direct)
      ::sync_file_range(fd, static_cast<off_t>(job_offset), static_cast<off_t>(size),
                        SYNC_FILE_RANGE_WRITE);
    std::lock_guard<std::mutex> l(lock);
    if (e && !error) error = e;
    pending = false;
    done.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
      work.wait(l, [this] { return pending || stopping; });
      if (!pending) return;
      l.unlock();
      write_job();
      l.lock();
    }
  }

  // Ends the writer once its buffer is written.
  void stop() {
    if (!writer.joinable()) return;
    {
      std::lock_guard<std::mutex> l(lock);
      stopping = true;
    }
    work.notify_one();
    writer.join();
  }

  const int fd;
  const size_t size;    // of each buffer, whole pages
  bool direct = false;  // the descriptor writes with O_DIRECT (changed only
                        // by the writer, or with no writer running)
  char* buffers[2] = {};
  int filling = 0;      // the buffer being filled
  size_t filled = 0;    // bytes in it
  uint64_t offset = 0;  // its place in the file

  std::mutex lock;
  std::condition_variable work, done;
  std::thread writer;
  bool pending = false;  // job_* is the writer's to write
  const char* job_data = nullptr;
  uint64_t job_offset = 0;
  bool stopping = false;
  int error = 0;  // errno of the first failed write
};

Durable_File::Durable_File() = default;

Durable_File::~Durable_File() {
  abandon();
}

bool Durable_File::fail(const std::string& what) {
  errno_ = errno;
  error_ = what + ": " + std::strerror(errno_);
  abandon();
  return false;
}

bool Durable_File::open(const std::string& path, unsigned mode, size_t stream_buffer) {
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
  if (stream_buffer) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    stream_ = std::make_unique<Stream>(fd_, (stream_buffer + page - 1) / page * page);
  }
  return true;
}

bool Durable_File::write(const void* data, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return fail("no file is open for writing");
  }
  const char* c = static_cast<const char*>(data);
  if (stream_) {
    if (!stream_->put(c, n)) return fail("write to '" + temp_ + "' failed");
    size_ += n;
    return true;
  }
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
  if (stream_) {
    for (size_t k = 0; k < count; ++k)
      if (!write(pieces[k].iov_base, pieces[k].iov_len)) return false;
    return true;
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
  if (stream_) {
    if (!stream_->finish()) return fail("write to '" + temp_ + "' failed");
    stream_.reset();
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
  stream_.reset();  // after its writer's last write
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
