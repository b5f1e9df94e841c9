// Temp_Root: a private directory for one test or benchmark, removed with all
// it holds when the object goes, unless keep() was called or the environment
// has CORVANTA_TEST_KEEP=1 (the kept path is then told on stderr, to look
// into after a failure).
//
// Temp_Root("agent-test") makes "$TMPDIR/agent-test-XXXXXX" (/tmp without
// TMPDIR), mode 0700; Temp_Root::at(path) takes a given path, emptied first.
// Both throw std::runtime_error when the directory cannot be made. Not
// synchronised.
#pragma once

#include <string>
#include <utility>

namespace test_support {

class Temp_Root {
 public:
  explicit Temp_Root(const std::string& prefix = "corvanta-test");
  static Temp_Root at(const std::string& path);
  ~Temp_Root();
  Temp_Root(Temp_Root&& o) noexcept { *this = std::move(o); }
  Temp_Root& operator=(Temp_Root&& o) noexcept;
  Temp_Root(const Temp_Root&) = delete;
  Temp_Root& operator=(const Temp_Root&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel below the root ("a/b" and "/a/b" alike).
  std::string file(const std::string& rel) const;
  // Writes a file below the root, making its directories; true on success.
  bool write(const std::string& rel, const std::string& text) const;
  bool mkdir(const std::string& rel) const;
  std::string read(const std::string& rel) const;

  void keep(bool on = true) { keep_ = on; }
  // Removes the directory now (also when kept).
  void remove();

 private:
  struct Given {};
  Temp_Root(Given, std::string path) : path_(std::move(path)) {}

  std::string path_;
  bool keep_ = false;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

}  // namespace test_support
