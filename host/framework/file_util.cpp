#include "host/framework/file_util.h"

#include "host/framework/path_conf.h"
#include "host/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace corvanta {

bool read_all(const std::string& path, std::string& text, bool rooted) {
  std::string p = rooted ? Path_Conf::rooted(path) : path;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  text.swap(out);
  return true;
}

bool read_line(const std::string& path, std::string& text, bool rooted) {
  std::string all;
  if (!read_all(path, all, rooted)) return false;
  size_t eol = all.find('\n');
  if (eol != std::string::npos) all.resize(eol);
  if (!all.empty() && all.back() == '\r') all.pop_back();
  text.swap(all);
  return true;
}

bool write_file_atomic(const std::string& path, std::string_view text, unsigned mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    VLOG_ERROR("Failed to create '%s', errno=%d, %m\n", tmp.c_str(), errno);
    return false;
  }
  (void)fchmod(fd, mode);  // the umask must not widen or narrow the mode asked for
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VLOG_ERROR("Failed to write '%s', errno=%d, %m\n", tmp.c_str(), errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || ::close(fd) != 0) {
    VLOG_ERROR("Failed to sync '%s', errno=%d, %m\n", tmp.c_str(), errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    VLOG_ERROR("Failed to rename '%s' to '%s', errno=%d, %m\n", tmp.c_str(), path.c_str(), errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Process_Options::get_env(const std::string& name, std::string& value) const {
  auto it = env.find(name);
  if (it != env.end()) {
    value = it->second;
    return true;
  }
  const char* v = getenv(name.c_str());
  if (!v) return false;
  value = v;
  return true;
}

bool prepend_process_options_env(Process_Options& options, const std::string& variable,
                                 const std::string& value) {
  if (variable.empty() || value.empty() || variable.find('=') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  std::string old;
  if (options.get_env(variable, old) && !old.empty())
    options.env[variable] = value + ":" + old;
  else
    options.env[variable] = value;
  return true;
}

}  // namespace corvanta
