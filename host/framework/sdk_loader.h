// SDK_Loader: finds the installed versions of a client kit (for example the
// Ceph client libraries, "ceph") below an install root.
//
// A version is installed as <root>/<name>/<version>/lib, its library
// directory, where <version> is a directory whose name is a version
// (Loose_Version) and does not start with "." (a kit being unpacked). The
// install root goes under CORVANTA_ROOT when that is set (Path_Conf::rooted).
// The directory is read once, when the loader is built. With required, a kit
// with no installed version is logged as an error; without, at debug level
// (the system's own libraries are then used).
// Immutable once built: its const members may be called from any thread.
#pragma once

#include "host/loose_version.h"

#include <string>
#include <vector>

namespace corvanta {

class SDK_Loader {
 public:
  SDK_Loader(const std::string& name, const std::string& install_root, bool required);

  // The newest installed version; an empty one (valid() false) when none is.
  Loose_Version latest() const;
  // The library directory of an installed version (equal by
  // Loose_Version::compare, so "v17.2" finds "17.2"); "" when that version
  // is not installed.
  std::string path(const Loose_Version& version) const;
  std::string path(const std::string& version) const { return path(Loose_Version(version)); }
  // Every installed version, oldest first.
  std::vector<Loose_Version> versions() const;
  // <root>/<name>, rooted.
  const std::string& dir() const { return dir_; }

 private:
  struct Installed {
    Loose_Version version;
    std::string lib;
  };
  std::string dir_;
  std::vector<Installed> installed_;  // oldest first
};

}  // namespace corvanta
