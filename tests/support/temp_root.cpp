/*
 * Makes, fills and removes the per-test directories declared in temp_root.h. A Temp_Root owns one
 * directory path. The constructor makes a fresh, uniquely named directory under TMPDIR, and at()
 * empties and recreates a given path. The destructor and a move assignment remove the held
 * directory unless keep_ is set or CORVANTA_TEST_KEEP asks for it to stay. file() maps names below
 * the root; write(), mkdir() and read() all go through it, and read_file() reads any path whole.
 */
#include "tests/support/temp_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace test_support {

namespace {

bool keep_from_environment() {
  const char* k = getenv("CORVANTA_TEST_KEEP");
  // Any non-empty value other than "0" keeps directories. Unset, empty or "0" lets them be
  // removed.
  return k && *k && strcmp(k, "0") != 0;
}

}  // namespace

Temp_Root::Temp_Root(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the template rather than the string itself.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    throw std::runtime_error("cannot make a directory like " + tmpl + ": " + strerror(errno));
  path_ = buf.data();
}

Temp_Root Temp_Root::at(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // remove_all runs first so an existing directory starts empty. create_directories returns false
  // when it made nothing, and after the removal that counts as a failure.
  if (ec || !fs::create_directories(path, ec) || ec)
    throw std::runtime_error("cannot make the directory " + path + ": " + ec.message());
  return Temp_Root(Given(), path);
}

Temp_Root::~Temp_Root() {
  if (path_.empty() || keep_) return;
  if (keep_from_environment()) {
    fprintf(stderr, "kept %s (CORVANTA_TEST_KEEP)\n", path_.c_str());
    return;
  }
  remove();
}

Temp_Root& Temp_Root::operator=(Temp_Root&& o) noexcept {
  if (this != &o) {
    // The directory held until now goes before the other's is taken. The source is left with an
    // empty path, so its destructor does nothing.
    if (!path_.empty() && !keep_ && !keep_from_environment()) remove();
    path_ = std::exchange(o.path_, std::string());
    keep_ = o.keep_;
  }
  return *this;
}

void Temp_Root::remove() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  path_.clear();
}

std::string Temp_Root::file(const std::string& rel) const {
  size_t skip = 0;
  while (skip < rel.size() && rel[skip] == '/') ++skip;
  return path_ + "/" + rel.substr(skip);
}

bool Temp_Root::write(const std::string& rel, const std::string& text) const {
  fs::path p = file(rel);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // The result is the stream state after the flush, so a failed open or a failed write both give
  // false.
  return static_cast<bool>(out.flush());
}

bool Temp_Root::mkdir(const std::string& rel) const {
  std::error_code ec;
  fs::create_directories(file(rel), ec);
  return !ec;
}

std::string Temp_Root::read(const std::string& rel) const {
  return read_file(file(rel));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
