/*
 * Creates each missing component of a directory path with mode 0755, and flushes a directory's
 * entries by fsyncing a descriptor opened on the directory itself.
 */
#include "host/storage/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvanta {

bool make_dirs(const std::string& dir, std::string* error) {
  for (size_t i = 0; i < dir.size();) {
    // Searching from i + 1 skips the slash at i, so for "/a/b" the prefixes tried are "/a" and
    // then "/a/b".
    size_t j = dir.find('/', i + 1);
    if (j == std::string::npos) j = dir.size();
    std::string cur = dir.substr(0, j);
    i = j;
    if (cur.empty() || cur == "/") continue;
    // A component that already exists counts as made.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = "cannot create directory '" + cur + "': " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvanta
