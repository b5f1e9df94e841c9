/*
 * Builds host file paths from a prefix, an optional directory and a name. expand() turns the
 * prefix into a directory: a relative prefix goes below the state base, "$COMPONENT" becomes the
 * running component, and the absolute result is moved under the root. build() joins the parts with
 * single slashes and, with create, makes the directory part. The environment is read on every call
 * and nothing is cached.
 */
#include "host/framework/path_conf.h"

#include "host/directory.h"
#include "host/log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace corvanta {

Path_Conf::Path_Conf(const std::string& prefix, bool create, const std::string& name, mode_t mode) {
  build(prefix, std::string(), create, name, mode);
}

Path_Conf::Path_Conf(const std::string& prefix, const std::string& directory, bool create,
                     const std::string& name, mode_t mode) {
  build(prefix, directory, create, name, mode);
}

void Path_Conf::build(const std::string& prefix, const std::string& directory, bool create,
                      const std::string& name, mode_t mode) {
  // dir_ leaves out the name, so make_dirs creates the directory that holds the file and never one
  // named after the file.
  dir_ = expand(prefix);
  if (!directory.empty()) {
    // The slash is added only when missing: prefix "/" with directory "x" gives "/x", not "//x".
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
    dir_ += directory;
  }
  path_ = dir_;
  if (!name.empty()) {
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_ += name;
  }
  if (create) ok_ = make_dirs(dir_, mode);
}

std::string Path_Conf::component() {
  const char* c = getenv("CORVANTA_COMPONENT");
  // A variable that is set but empty counts as unset.
  return c && *c ? c : "agent";
}

std::string Path_Conf::root() {
  const char* r = getenv("CORVANTA_ROOT");
  std::string s = r ? r : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // A root of "/" (or "///", trimmed to "/" above) becomes empty, so paths are left as they are.
  if (s == "/") s.clear();
  return s;
}

std::string Path_Conf::rooted(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string r = root();
  // The root is compared with its trailing "/", so root "/tmp/r" does not match "/tmp/rx/a". With
  // root "/tmp/r", "/var/x" becomes "/tmp/r/var/x", and rooting that again leaves it unchanged.
  if (r.empty() || path.compare(0, r.size() + 1, r + "/") == 0) return path;
  return r + path;
}

std::string Path_Conf::expand(const std::string& prefix) {
  std::string p =
      prefix.empty() || prefix[0] != '/' ? std::string(STATE_BASE) + "/" + prefix : prefix;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::string var = "$COMPONENT";
  std::string comp = component();
  // The search resumes after the inserted text, so a component value that contains "$COMPONENT" is
  // not replaced again.
  for (size_t pos = p.find(var); pos != std::string::npos; pos = p.find(var, pos + comp.size()))
    p.replace(pos, var.size(), comp);
  return rooted(p);
}

bool Path_Conf::make_dirs(const std::string& path, mode_t mode) {
  std::string error;
  if (corvanta::make_dirs(path, mode, &error)) return true;
  // errno is saved around the log call and restored, so a caller that finds ok() false can still
  // read the cause.
  int err = errno;
  VLOG_ERROR("Failed to create directory: %s\n", error.c_str());
  errno = err;
  return false;
}

}  // namespace corvanta
