// Test_Root: a private CORVANTA_ROOT for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class Test_Root {
 public:
  Test_Root() {
    char tmpl[] = "/tmp/corvanta-root-XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("CORVANTA_ROOT", path_.c_str(), 1);
  }
  ~Test_Root() {
    unsetenv("CORVANTA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Writes a file below the root, making its directories.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = path_ + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ + rel); }

 private:
  std::string path_;
};
