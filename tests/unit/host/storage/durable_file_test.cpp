// Durable writes, the sweep of temporaries of writers that died, and
// make_dirs, on real files.
#include "host/durable_file.h"
#include "host/directory.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace corvanta;
namespace fs = std::filesystem;

namespace {

class Durable_Test : public ::testing::Test {
 protected:
  // Names in dir starting with ".part-".
  static std::vector<std::string> parts(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.path().filename().string().rfind(DURABLE_PART_PREFIX, 0) == 0)
        out.push_back(e.path().string());
    return out;
  }
  static std::string content(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void age(const std::string& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }

  test_support::Temp_Root root_{"durable-test"};
  std::string dir_ = root_.path();
};

TEST_F(Durable_Test, CommitCreatesOrReplacesWithTheModeAskedFor) {
  mode_t old_mask = ::umask(077);
  const std::string path = dir_ + "/conf.json";
  for (const char* text : {"first\n", "", "second, longer than the first\n"}) {
    std::string err;
    ASSERT_TRUE(write_file_durable(path, text, 0640, &err)) << err;
    EXPECT_EQ(content(path), text);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(parts(dir_).empty());
  }
  ::umask(old_mask);
}

// Every way a write can end without commit leaves the old content (or no
// file) under the name and no temporary behind, on either road: a streamed
// file is given several buffers' worth, so its writer thread is at work.
TEST_F(Durable_Test, FailureOrAbandonLeavesNothingAndTheOldContent) {
  struct Case {
    const char* name;
    // false = failed
    std::function<bool(Durable_File&, const std::string& path, const std::string& data)> run;
  };
  const Case cases[] = {
      {"abandoned after writing",
       [](Durable_File& f, const std::string&, const std::string& data) {
         f.write(data.data(), data.size());
         f.abandon();
         return false;
       }},
      {"destroyed without commit",
       [](Durable_File&, const std::string& path, const std::string& data) {
         Durable_File g;
         size_t buffer = data.size() > STREAM_BUFFER ? STREAM_BUFFER : 0;
         return !(g.open(path, 0600, buffer) && g.write(data.data(), data.size()));
       }},
      {"write beyond the file size limit",
       [](Durable_File& f, const std::string&, const std::string& data) {
         // Only the soft limit: a lowered hard one could not be raised back
         // without privilege, and later writes of this process would fail.
         struct rlimit old;
         ::getrlimit(RLIMIT_FSIZE, &old);
         struct rlimit small = {4096, old.rlim_max};
         ::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &small);
         std::string big = data + std::string(8192, 'x');
         // A streamed file's writer fails on its own thread: the next
         // write or the commit says so.
         bool ok = f.write(big.data(), big.size()) && f.write(big.data(), big.size()) && f.commit();
         ::setrlimit(RLIMIT_FSIZE, &old);
         ::signal(SIGXFSZ, SIG_DFL);
         EXPECT_EQ(f.error_number(), EFBIG);
         return ok;
       }},
      {"commit over a directory",
       [](Durable_File& f, const std::string& path, const std::string& data) {
         fs::remove(path);
         fs::create_directory(path);
         std::ofstream(path + "/inside") << "kept";
         f.write(data.data(), data.size());
         return f.commit();
       }},
  };
  const std::string large(3 * STREAM_BUFFER + 5, 'n');
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      for (bool replacing : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : "") +
                     (replacing ? ", replacing" : ", new file"));
        const std::string path = dir_ + "/object";
        fs::remove_all(path);
        if (replacing) std::ofstream(path) << "old content";
        Durable_File f;
        ASSERT_TRUE(f.open(path, 0600, streamed ? STREAM_BUFFER : 0)) << f.error();
        bool dir_case = std::string(c.name) == "commit over a directory";
        EXPECT_FALSE(c.run(f, path, streamed ? large : std::string("new data")));
        f.abandon();
        EXPECT_TRUE(parts(dir_).empty());
        if (dir_case)
          EXPECT_EQ(content(path + "/inside"), "kept");
        else if (replacing)
          EXPECT_EQ(content(path), "old content");
        else
          EXPECT_FALSE(fs::exists(path));
      }
    }
  }
  Durable_File f;
  EXPECT_FALSE(f.open(dir_ + "/missing/object", 0600));
  EXPECT_NE(f.error().find("missing"), std::string::npos) << f.error();
  EXPECT_FALSE(f.write("x", 1));
  EXPECT_FALSE(f.commit());
}

TEST_F(Durable_Test, WriterHoldsItsLockUntilCommit) {
  Durable_File f;
  ASSERT_TRUE(f.open(dir_ + "/obj", 0600));
  int other = ::open(f.temp_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(Durable_Test, SweepTakesOnlyOldUnlockedTemporaries) {
  using std::chrono::hours;
  using std::chrono::seconds;
  fs::create_directories(dir_ + "/a/b");
  struct File {
    std::string path;
    seconds age;
    bool removed;
  };
  const std::vector<File> files = {
      {dir_ + "/.part-dead-1", hours(2), true},
      {dir_ + "/a/b/.part-deep-dead", hours(3), true},
      {dir_ + "/.part-young", seconds(30), false},
      {dir_ + "/old-object", hours(5), false},
  };
  uint64_t bytes = 0;
  for (auto& f : files) {
    std::ofstream(f.path) << std::string(1000 + f.path.size(), 'd');
    age(f.path, f.age);
    if (f.removed) bytes += 1000 + f.path.size();
  }
  // A live writer, idle for hours: its lock keeps it.
  Durable_File live;
  ASSERT_TRUE(live.open(dir_ + "/a/live", 0600));
  ASSERT_TRUE(live.write("live", 4));
  age(live.temp_path(), hours(4));
  // A link is never followed nor removed.
  fs::create_symlink(dir_ + "/old-object", dir_ + "/.part-link");

  Sweep_Result r;
  sweep_part_files(dir_, 3600, r);
  EXPECT_EQ(r.files, 2u);
  EXPECT_EQ(r.bytes, bytes);
  EXPECT_EQ(r.live, 1u);
  EXPECT_EQ(r.failed, 0u);
  for (auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.part-link"));
  ASSERT_TRUE(live.commit()) << live.error();
  EXPECT_EQ(content(dir_ + "/a/live"), "live");
}

TEST_F(Durable_Test, MakeDirsCreatesPathsAndRefusesFiles) {
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir_ + "/n1/n2/n3", true},  {dir_ + "/n1/n2/n3", true},  // exists already
      {dir_ + "//n4///n5/", true}, {"", true},
      {dir_ + "/file", false},     {dir_ + "/file/below", false},
  };
  for (auto& c : cases) {
    std::string err;
    EXPECT_EQ(make_dirs(c.path, 0750, &err), c.ok) << c.path;
    if (c.ok) {
      EXPECT_TRUE(c.path.empty() || fs::is_directory(c.path)) << c.path;
    } else {
      EXPECT_EQ(errno, ENOTDIR) << c.path;
      EXPECT_NE(err.find(dir_ + "/file"), std::string::npos) << err;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/n1/n2").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0750u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

}  // namespace

namespace {

// make_dirs tells the directories it made, also those made before a
// failure, so a caller can take them back.
TEST_F(Durable_Test, MakeDirsTellsWhatItMade) {
  std::vector<std::string> made;
  ASSERT_TRUE(make_dirs(dir_ + "/m1/m2/m3", 0755, nullptr, &made));
  EXPECT_EQ(made, (std::vector<std::string>{dir_ + "/m1", dir_ + "/m1/m2", dir_ + "/m1/m2/m3"}));
  made.clear();
  ASSERT_TRUE(make_dirs(dir_ + "/m1/m2/m4", 0755, nullptr, &made));
  EXPECT_EQ(made, std::vector<std::string>{dir_ + "/m1/m2/m4"});
  made.clear();
  EXPECT_FALSE(make_dirs(dir_ + "/m7/m8/" + std::string(256, 'n'), 0755, nullptr, &made));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(made, (std::vector<std::string>{dir_ + "/m7", dir_ + "/m7/m8"}));
}

// A name of 255 bytes (the longest a file system takes) has a temporary
// that fits; pieces are written in order, empty ones too.
TEST_F(Durable_Test, LongNamesAndPiecesAreWritten) {
  const std::string path = dir_ + "/" + std::string(255, 'n');
  Durable_File f;
  ASSERT_TRUE(f.open(path, 0600)) << f.error();
  EXPECT_LE(f.temp_path().size() - dir_.size() - 1, 255u);
  char a[] = "first ", b[] = "", c[] = "second";
  iovec pieces[] = {{a, 6}, {b, 0}, {c, 6}, {a, 5}};
  ASSERT_TRUE(f.write(pieces, 4)) << f.error();
  ASSERT_TRUE(f.commit()) << f.error();
  EXPECT_EQ(content(path), "first secondfirst");
  EXPECT_TRUE(parts(dir_).empty());
}

// A streamed file holds exactly the bytes given, in order, whatever the
// sizes of the writes against its buffers: empty, a tail alone, whole
// buffers, and pieces that straddle them; written again, it is replaced.
TEST_F(Durable_Test, StreamedFilesHoldEveryByteInOrder) {
  const size_t B = STREAM_BUFFER;
  struct Case {
    const char* name;
    std::vector<size_t> writes;
  } cases[] = {
      {"nothing", {}},
      {"a tail alone", {1}},
      {"one byte short of a buffer", {B - 1}},
      {"one buffer", {B}},
      {"a buffer and a byte", {B, 1}},
      {"pieces across buffers", {4095, B, 3, B + 4097, 1 << 20}},
      {"one write of several buffers", {5 * B + 17}},
  };
  const std::string path = dir_ + "/streamed";
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    Durable_File f;
    ASSERT_TRUE(f.open(path, 0640, STREAM_BUFFER)) << f.error();
    for (size_t n : c.writes) {
      std::string piece(n, '\0');
      for (char& ch : piece) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
      expected += piece;
      if (n % 2 == 0) {
        ASSERT_TRUE(f.write(piece.data(), piece.size())) << f.error();
      } else {
        // Odd sizes go as two pieces of a vector.
        iovec v[] = {{piece.data(), n / 2}, {piece.data() + n / 2, n - n / 2}};
        ASSERT_TRUE(f.write(v, 2)) << f.error();
      }
    }
    EXPECT_EQ(f.size(), expected.size());
    ASSERT_TRUE(f.commit()) << f.error();
    EXPECT_TRUE(content(path) == expected) << "size " << fs::file_size(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(parts(dir_).empty());
  }
}

// A streamed file that fills its file system: the writer thread's failure
// comes back to the caller, and nothing of the file is left.
TEST_F(Durable_Test, StreamedFileOnAFullFileSystemFailsAndKeepsTheOldContent) {
  const std::string small = dir_ + "/small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string path = small + "/object";
  std::ofstream(path) << "old content";
  Durable_File f;
  ASSERT_TRUE(f.open(path, 0600, STREAM_BUFFER)) << f.error();
  const std::string piece(64 << 10, 'f');
  bool ok = true;
  for (int i = 0; ok && i < 128; ++i) ok = f.write(piece.data(), piece.size());
  if (ok) ok = f.commit();
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.error_number(), ENOSPC) << f.error();
  EXPECT_TRUE(parts(small).empty());
  EXPECT_EQ(content(path), "old content");
}

}  // namespace
