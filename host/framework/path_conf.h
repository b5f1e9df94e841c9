// Path_Conf: where the host keeps a file or directory.
//
// A prefix is an absolute directory ("/etc/opt/nexaris/corvanta/$COMPONENT/servant")
// or a name relative to the component's state directory
// ("/var/opt/nexaris/corvanta/$COMPONENT"). "$COMPONENT" stands for the running
// component (CORVANTA_COMPONENT, default "agent": servants belong to the agent
// and share its paths). When CORVANTA_ROOT is set every absolute path is put
// under it, so tests and demos never touch the machine's /etc, /var or /sys.
// With create, missing directories are made with the given mode.
// Thread-safe: the component and root are read from the environment on use.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvanta {

class Path_Conf {
 public:
  static constexpr const char* STATE_BASE = "/var/opt/nexaris/corvanta/$COMPONENT";
  static constexpr const char* CONF_BASE = "/etc/opt/nexaris/corvanta/$COMPONENT";
  static constexpr const char* INSTALL_BASE = "/opt/nexaris/corvanta";

  Path_Conf(const std::string& prefix, bool create, const std::string& name, mode_t mode);
  Path_Conf(const std::string& prefix, const std::string& directory, bool create,
            const std::string& name, mode_t mode);

  // The full path: directory, then "/" and the name when a name was given.
  const std::string& str() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  const std::string& dir() const { return dir_; }
  // False when creating a directory failed (errno tells why).
  bool ok() const { return ok_; }

  // The running component ("agent" unless CORVANTA_COMPONENT says otherwise).
  static std::string component();
  // CORVANTA_ROOT without trailing slashes; empty when unset.
  static std::string root();
  // An absolute path moved under the root; other paths unchanged.
  static std::string rooted(const std::string& path);
  // "$COMPONENT" replaced, a relative prefix put below STATE_BASE, rooted.
  static std::string expand(const std::string& prefix);
  // Makes every missing directory of path with mode; true when it exists after.
  static bool make_dirs(const std::string& path, mode_t mode);

 private:
  void build(const std::string& prefix, const std::string& directory, bool create,
             const std::string& name, mode_t mode);
  std::string dir_;
  std::string path_;
  bool ok_ = true;
};

}  // namespace corvanta
