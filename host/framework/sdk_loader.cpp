/*
 * Scans one kit directory of an install root once, at construction, and keeps the versions that
 * parse and have a lib subdirectory, sorted oldest first. latest, path and versions only read that
 * sorted list.
 */
#include "host/framework/sdk_loader.h"

#include "host/directory.h"

#include "host/framework/path_conf.h"
#include "host/log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace corvanta {

SDK_Loader::SDK_Loader(const std::string& name, const std::string& install_root, bool required) {
  std::string root = Path_Conf::rooted(install_root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  dir_ = root + "/" + name;
  // The unique_ptr closes the directory on every return, including the early one below.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
  if (!d) {
    int err = errno;
    if (required)
      VLOG_ERROR("No SDK '%s' is installed in '%s', errno=%d.\n", name.c_str(), dir_.c_str(), err);
    else
      VLOG_DEBUG("No SDK '%s' is installed in '%s', errno=%d.\n", name.c_str(), dir_.c_str(), err);
    return;
  }
  while (struct dirent* e = ::readdir(d.get())) {
    std::string entry = e->d_name;
    // Skips ".", "..", hidden names and kits still being unpacked.
    if (entry.empty() || entry[0] == '.') continue;
    Loose_Version v;
    if (!v.parse(entry)) continue;
    std::string lib = dir_ + "/" + entry + "/lib";
    if (!is_dir(lib)) continue;
    installed_.push_back(Installed{std::move(v), std::move(lib)});
  }
  // Versions that compare equal ("17.2" and "v17.2") keep a fixed order.
  std::sort(installed_.begin(), installed_.end(), [](const Installed& a, const Installed& b) {
    int c = a.version.compare(b.version);
    // Ties fall back to the lib path, so that the order does not depend on readdir.
    return c != 0 ? c < 0 : a.lib < b.lib;
  });
  if (installed_.empty()) {
    if (required)
      VLOG_ERROR("No version of SDK '%s' is installed in '%s'.\n", name.c_str(), dir_.c_str());
    else
      VLOG_DEBUG("No version of SDK '%s' is installed in '%s'.\n", name.c_str(), dir_.c_str());
  }
}

Loose_Version SDK_Loader::latest() const {
  return installed_.empty() ? Loose_Version() : installed_.back().version;
}

std::string SDK_Loader::path(const Loose_Version& version) const {
  if (!version.valid()) return "";
  // The scan runs newest first, so of two equal versions the one sorted last wins, the same one
  // latest() reports.
  for (auto it = installed_.rbegin(); it != installed_.rend(); ++it)
    if (it->version == version) return it->lib;
  return "";
}

std::vector<Loose_Version> SDK_Loader::versions() const {
  std::vector<Loose_Version> out;
  for (auto& i : installed_) out.push_back(i.version);
  return out;
}

}  // namespace corvanta
