/*
 * Blocking helpers: whole-file and first-line reads that leave the output untouched on failure, an
 * atomic write that logs what write_file_durable reports, and environment lookup and prepending
 * for a process to be started.
 */
#include "host/framework/file_util.h"

#include "host/durable_file.h"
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
  // Reading into a local and swapping means a failure partway leaves text as it was.
  text.swap(out);
  return true;
}

bool read_line(const std::string& path, std::string& text, bool rooted) {
  std::string all;
  if (!read_all(path, all, rooted)) return false;
  size_t eol = all.find('\n');
  if (eol != std::string::npos) all.resize(eol);
  // Only one carriage return before the break is dropped: "abc\r\ndef" yields "abc"; an empty file
  // yields an empty line and true.
  if (!all.empty() && all.back() == '\r') all.pop_back();
  text.swap(all);
  return true;
}

bool write_file_atomic(const std::string& path, std::string_view text, unsigned mode) {
  std::string error;
  if (write_file_durable(path, text, mode, &error)) return true;
  VLOG_ERROR("Failed to write '%s': %s\n", path.c_str(), error.c_str());
  return false;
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
  // An inherited "/usr/bin" with value "/opt/x/bin" becomes "/opt/x/bin:/usr/bin" in env,
  // overriding the inherited one; an empty old value gets no trailing colon.
  if (options.get_env(variable, old) && !old.empty())
    options.env[variable] = value + ":" + old;
  else
    options.env[variable] = value;
  return true;
}

}  // namespace corvanta
