#include "host/storage/file_backend.h"

#include "host/directory.h"
#include "host/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvanta {

namespace {

class File_Backend : public Client_IO_Ex::Backend {
 public:
  explicit File_Backend(std::string dir) : dir_(std::move(dir)) {}
  ~File_Backend() override { abort(); }

  bool check(std::string& err) override {
    struct stat st;
    if (::stat(dir_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      err = "'" + dir_ + "' is not a directory";
      return false;
    }
    // The per-host prefix directory is made on first use.
    return make_dirs(dir_, 0755, &err);
  }

  bool open_write(const std::string& rel, std::string& err) override {
    std::string path = dir_ + "/" + rel;
    if (!make_dirs(path.substr(0, path.rfind('/')), 0755, &err)) return false;
    if (!out_.open(path, 0600, STREAM_BUFFER)) {
      err = out_.error();
      return false;
    }
    written = 0;
    return true;
  }

  bool open_read(const std::string& rel, uint64_t& size, std::string& err) override {
    std::string p = dir_ + "/" + rel;
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      err = "cannot open '" + p + "': " + std::strerror(errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = "'" + p + "' is not a regular file";
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    size = read_size = static_cast<uint64_t>(st.st_size);
    pos_ = hinted_ = dropped_ = 0;
    return true;
  }

  // The object's own buffers gather what comes: larger writes would only
  // be copied once more.
  size_t write_size() const override { return STREAM_BUFFER; }

  bool write(const void* p, size_t n, std::string& err) override {
    if (!out_.write(p, n)) {
      err = out_.error();
      return false;
    }
    written += n;
    return true;
  }

  int64_t read(void* p, size_t n, std::string& err) override {
    // Ask the disk for the next window early so reads rarely wait on it.
    if (pos_ + n > hinted_) {
      ::posix_fadvise(fd_, static_cast<off_t>(pos_), READ_AHEAD, POSIX_FADV_WILLNEED);
      hinted_ = pos_ + READ_AHEAD;
    }
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r > 0) pos_ += static_cast<uint64_t>(r);
      if (pos_ - dropped_ >= DROP_BEHIND) {
        // An object is read once: its pages are given back as soon as they
        // are read. The kernel then reuses the same pages for what it reads
        // ahead instead of taking new ones, which costs more than the copy
        // itself, and a restore does not push everything else out of the
        // cache.
        ::posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(pos_ - dropped_),
                        POSIX_FADV_DONTNEED);
        dropped_ = pos_;
      }
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      err = std::string("read failed: ") + std::strerror(errno);
      return -1;
    }
  }

  int64_t read_view(const char** p, size_t n, std::string& err) override {
    if (view_.empty()) view_.resize(VIEW);
    int64_t r = read(view_.data(), std::min(n, view_.size()), err);
    *p = view_.data();
    return r;
  }

  bool close_write(uint64_t& stored, std::string& err) override {
    if (!out_.commit()) {
      err = out_.error();
      return false;
    }
    stored = written;
    return true;
  }

  void close_read() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void abort() override {
    close_read();
    out_.abandon();
  }

  bool remove(const std::string& rel, std::string& err) override {
    std::string p = dir_ + "/" + rel;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      err = "cannot remove '" + p + "': " + std::strerror(errno);
      return false;
    }
    return true;
  }

  bool stat(const std::string& rel, uint64_t& size, std::string& err) override {
    struct stat st;
    std::string p = dir_ + "/" + rel;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      err = "no object '" + rel + "'";
      return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }

 private:
  std::string dir_;
  Durable_File out_;  // the object open for writing
  int fd_ = -1;       // the object open for reading
  std::vector<char> view_;
  uint64_t pos_ = 0, hinted_ = 0, dropped_ = 0;
  static constexpr size_t VIEW = 2 << 20;  // the most one read_view hands out
  static constexpr off_t READ_AHEAD = 32 << 20;
  static constexpr uint64_t DROP_BEHIND = 16 << 20;
};

}  // namespace

std::unique_ptr<Client_IO_Ex::Backend> make_file_backend(const std::string& dir) {
  return std::unique_ptr<Client_IO_Ex::Backend>(new File_Backend(dir));
}

}  // namespace corvanta
