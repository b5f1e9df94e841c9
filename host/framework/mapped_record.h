// Mapped_Record: one shared memory-mapped record file (ACE_Mem_Map) holding
// a T at its start, placed by the host's path configuration: Path_Traits
// gives prefix() (see host/framework/path_conf.h). Records are shared with
// other processes and never locked: writers store whole small values, readers
// tolerate a value that changes under them. A handle is used by one thread.
#pragma once

#include "host/framework/path_conf.h"
#include "host/log.h"

#include <ace/Mem_Map.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

namespace corvanta {

template <typename T, typename Path_Traits, size_t SIZE = 4096>
class Mapped_Record {
  static_assert(sizeof(T) <= SIZE, "record larger than its mapping");

 public:
  static constexpr mode_t FILE_MODE = 0640;

  Mapped_Record() = default;
  Mapped_Record(const Mapped_Record&) = delete;
  Mapped_Record& operator=(const Mapped_Record&) = delete;
  Mapped_Record(Mapped_Record&&) noexcept = default;
  Mapped_Record& operator=(Mapped_Record&&) noexcept = default;
  virtual ~Mapped_Record() { close(); }

  // Maps the record id under the prefix, read-write; with create the file
  // (SIZE bytes, mode 0640) and its missing directories (mode) are made.
  // 0 on success, -1 after logging why.
  int open(const std::string& id, bool create, bool cloexec, mode_t mode) {
    if (!named(id, "id")) return -1;
    int flags = O_RDWR | (create ? O_CREAT : 0);
    corvanta::Path_Conf path(Path_Traits::prefix(), create, id, mode);
    return map(path.str(), flags, create, cloexec);
  }

  // The per-record form: directory/basename under the prefix, with the
  // caller's open flags (O_CREAT also makes the directories with mode).
  int open_record(const std::string& id, const std::string& basename, int flags, mode_t mode) {
    if (!named(id, "id")) return -1;
    if (!named(basename, "basename")) return -1;
    bool create = (flags & O_CREAT) != 0;
    corvanta::Path_Conf path(Path_Traits::prefix(), id, create, basename, mode);
    return map(path.str(), flags & ~O_CLOEXEC, create, (flags & O_CLOEXEC) != 0);
  }

  void close() {
    if (map_) map_->close();
    map_.reset();
  }
  int sync() { return map_ ? map_->sync() : -1; }
  // Unmaps and deletes the file.
  int remove() {
    if (!map_) return -1;
    int rc = map_->remove();
    map_.reset();
    return rc;
  }
  const std::string& file_name() const { return path_; }

  T* get() const { return map_ ? static_cast<T*>(map_->addr()) : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return map_ != nullptr; }

 protected:
  // False (logged) for an empty record name; what names the argument.
  virtual bool named(const std::string& name, const char* what) const {
    if (!name.empty()) return true;
    VLOG_ERROR("A mapped record needs a %s\n", what);
    return false;
  }

 private:
  int map(const std::string& path, int flags, bool create, bool cloexec) {
    close();
    path_ = path;
    auto m = std::make_unique<ACE_Mem_Map>();
    int access = flags & O_ACCMODE;
    int prot =
        access == O_RDWR ? PROT_READ | PROT_WRITE : (access == O_WRONLY ? PROT_WRITE : PROT_READ);
    size_t length = create ? SIZE : static_cast<size_t>(-1);
    if (m->map(path.c_str(), length, flags, FILE_MODE, prot, MAP_SHARED) != 0 ||
        m->size() < sizeof(T)) {
      int err = errno;
      VLOG_ERROR("Failed to memory map %s, errno=%d, %m\n", path.c_str(), err);
      return -1;
    }
    if (cloexec) (void)fcntl(m->handle(), F_SETFD, FD_CLOEXEC);
    map_ = std::move(m);
    return 0;
  }

  std::unique_ptr<ACE_Mem_Map> map_;
  std::string path_;
};

}  // namespace corvanta
