/*
 * Creates a path's directories one component at a time, tests for directories and flushes
 * directory entries, leaving errno for the caller.
 */
#include "host/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvanta {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path, unsigned mode, std::string* error,
               std::vector<std::string>* created) {
  if (path.empty() || is_dir(path)) return true;
  // Each pass takes the prefix up to the next slash, skipping a leading one: "/a/b" tries "/a",
  // then "/a/b"; "a//b" also yields "a/", which is skipped.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    if (part.back() != '/') {
      if (::mkdir(part.c_str(), mode) == 0) {
        if (created) created->push_back(part);
      } else if (errno != EEXIST) {
        int err = errno;
        if (error) *error = "cannot create directory '" + part + "': " + std::strerror(err);
        errno = err;
        return false;
      }
    }
    if (end == std::string::npos) break;
  }
  // EEXIST may come from a non-directory, so only this check catches it.
  if (!is_dir(path)) {
    if (error) *error = "'" + path + "' is not a directory";
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  // Saved so close cannot overwrite fsync's errno.
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace corvanta
