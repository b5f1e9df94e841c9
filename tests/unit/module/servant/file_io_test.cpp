// File_IO on real files: whole-buffer positional transfers, short reads that
// are continued, and the failures that must not pass for data.
#include "module/servant/file_io.h"
#include "host/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using cnware::File_IO;
using corvanta::Log_Capture;

namespace {

// Byte i is (i * 7 + i / 251) & 0xff, so byte 0 is 0, byte 1 is 7 and byte 251 is (1757 + 1) &
// 0xff = 222; bytes i and i + 256 always differ, since the i / 251 term has grown by 1 or 2, so
// data shifted by a multiple of 256 bytes does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

}  // namespace

TEST(FileIO, WritesAndReadsWholeBuffersAtOffsets) {
  test_support::Temp_Root dir("file-io");
  std::string path = dir.file("disk.img");
  // A umask of 022 keeps group read, so the mode checked below is the one File_IO asks for at
  // creation and not whatever mask the test runner has; the old mask is restored right after the
  // open.
  mode_t old_mask = umask(022);
  File_IO out;
  ASSERT_TRUE(out.open(path, O_RDWR | O_CREAT));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A file created by File_IO is expected to get mode 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // 3 << 20 is 3 MiB, written at offset 4096; pwrite must report the whole size, not a partial
  // count.
  std::string data = pattern(3 << 20);
  EXPECT_EQ(out.pwrite(data.data(), data.size(), 4096), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(out.fsync(), 0);

  File_IO in;
  ASSERT_TRUE(in.open(path, O_RDONLY));
  std::string back(data.size(), '\0');
  EXPECT_EQ(in.pread(&back[0], back.size(), 4096), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  std::string head(4096, 'x');
  // The first 4096 bytes were never written and must read as zeros; head starts as 'x' so any byte
  // left unread would show.
  EXPECT_EQ(in.pread(&head[0], head.size(), 0), 4096);
  EXPECT_EQ(head, std::string(4096, '\0'));  // the hole before the data
}

// A read that cannot fill the whole buffer returns -1 instead of a short count, and logs errno=0
// because reaching the end of the file is no system error.
TEST(FileIO, ReadingPastTheEndFails) {
  test_support::Temp_Root dir("file-io");
  ASSERT_TRUE(dir.write("small", std::string(100, 'a')));
  File_IO in;
  ASSERT_TRUE(in.open(dir.file("small"), O_RDONLY));
  Log_Capture cap;
  char buf[200];
  // The file holds 100 bytes, so asking for 200 from offset 0 fails although 100 are there.
  EXPECT_EQ(in.pread(buf, sizeof buf, 0), -1);
  EXPECT_TRUE(cap.contains("Failed to read 200 bytes from offset 0 of '" + dir.file("small") +
                               "', errno=0, unexpected end of file\n",
                           LM_ERROR))
      << cap.all();
  // Offset 100 is exactly the end of the file, so even one byte fails.
  EXPECT_EQ(in.pread(buf, 1, 100), -1);
  EXPECT_TRUE(cap.contains("Failed to read 1 bytes from offset 100 of "));
}

// Some files hand out less than asked per call although more follows (a
// proc file gives about a page per read): the rest must be read on.
TEST(FileIO, ShortReadsAreContinued) {
  const char* path = "/proc/kallsyms";
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << path << " cannot be opened here";
  std::string expect;
  std::vector<char> buf(16384);
  // One plain read decides whether this file reads short at all; if it already fills all 16384
  // bytes, the test is skipped.
  ssize_t first = ::pread(fd, buf.data(), buf.size(), 0);
  // Builds the expected bytes by reading on at offset expect.size(), asking only for what is still
  // missing, until the buffer is full or a read returns 0 or -1.
  for (ssize_t n; expect.size() < buf.size() &&
                  (n = ::pread(fd, buf.data(), buf.size() - expect.size(), expect.size())) > 0;)
    expect.append(buf.data(), static_cast<size_t>(n));
  ::close(fd);
  // Skipped when the first read failed, when it already filled the buffer, or when the file holds
  // fewer than 16384 bytes in all.
  if (first < 0 || static_cast<size_t>(first) == buf.size() || expect.size() < buf.size())
    GTEST_SKIP() << path << " does not read short here";

  File_IO in;
  ASSERT_TRUE(in.open(path, O_RDONLY));
  std::string got(buf.size(), '\0');
  // File_IO must continue its own short reads and return the full 16384 bytes, the same ones read
  // by hand above.
  EXPECT_EQ(in.pread(&got[0], got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, expect);
}

TEST(FileIO, APipeCannotBeReadAtAnOffset) {
  test_support::Temp_Root dir("file-io");
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  File_IO io;
  ASSERT_TRUE(io.open(fifo, O_RDWR));  // read-write: opening does not wait for a peer
  Log_Capture cap;
  char buf[16] = {};
  // A FIFO has no offsets, so a positional write fails with -1 and the system errno is logged.
  EXPECT_EQ(io.pwrite(buf, sizeof buf, 0), -1);
  EXPECT_TRUE(
      cap.contains("Failed to write 16 bytes to offset 0 of '" + fifo + "', errno=29, ", LM_ERROR))
      << cap.all();
  EXPECT_EQ(io.pread(buf, sizeof buf, 0), -1);
  EXPECT_TRUE(cap.contains("Failed to read 16 bytes from offset 0 of '" + fifo + "', errno=29, ",
                           LM_ERROR));
}

TEST(FileIO, OpenFailuresAndMisuse) {
  test_support::Temp_Root dir("file-io");
  Log_Capture cap;
  File_IO io;
  // A failed open returns false and logs the path, errno and the system's text for it.
  EXPECT_FALSE(io.open(dir.file("missing"), O_RDONLY));
  EXPECT_TRUE(cap.contains(
      "Failed to open '" + dir.file("missing") + "', errno=2, No such file or directory\n",
      LM_ERROR));
  // An empty path breaks a precondition, so it is logged at LM_EMERGENCY, not as an open error.
  EXPECT_FALSE(io.open("", O_RDONLY));
  EXPECT_TRUE(cap.contains(", local_path is empty:\n", LM_EMERGENCY));

  ASSERT_TRUE(dir.write("f", "x"));
  ASSERT_TRUE(io.open(dir.file("f"), O_RDONLY));
  // Opening an already open File_IO is refused, and the first path stays, as the next check shows.
  EXPECT_FALSE(io.open(dir.file("f"), O_RDONLY));
  EXPECT_TRUE(cap.contains(", local_path_.empty() is false:\n", LM_EMERGENCY));
  EXPECT_EQ(io.local_path(), dir.file("f"));
}

// Zeroing asks the file system (a file) or the device (a loop device over a
// file, as an attached volume is here): exactly the range reads as zeros
// afterwards, the rest keeps its bytes, and the file keeps its size.
TEST(DeviceIO, ZeroesARangeOfAFileOrADevice) {
  test_support::Temp_Root dir("device-io");
  const std::string data = pattern(4 << 20);
  // The range starts at 1 MiB + 4096 = 1052672 and is 512 KiB = 524288 bytes long, so it ends at
  // 1576960, well inside the 4 MiB file.
  const uint64_t at = (1 << 20) + 4096, length = 512 << 10;
  std::string expect = data;
  std::fill(expect.begin() + at, expect.begin() + at + length, '\0');
  auto check = [&](const std::string& target, const std::string& file) {
    SCOPED_TRACE(target);
    // The file is rewritten on each call, so the device run starts from the original bytes and not
    // from the file the first run zeroed.
    ASSERT_TRUE(dir.write("disk.img", data));
    cnware::Device_IO dev;
    ASSERT_TRUE(dev.open(target, O_WRONLY));
    // zero returns 1 on success; an empty range also counts as success.
    EXPECT_EQ(dev.zero(at, length), 1);
    EXPECT_EQ(dev.zero(0, 0), 1);
    EXPECT_EQ(dev.fsync(), 0);
    File_IO in;
    ASSERT_TRUE(in.open(target, O_RDONLY));
    std::string back(data.size(), 'x');
    ASSERT_EQ(in.pread(&back[0], back.size(), 0), static_cast<ssize_t>(back.size()));
    // EXPECT_TRUE on the comparison avoids printing two 4 MiB strings on failure.
    EXPECT_TRUE(back == expect);
    struct stat st;
    // The size is taken from the backing file in both runs: zeroing must neither cut it nor grow
    // it.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
  };
  check(dir.file("disk.img"), dir.file("disk.img"));
  // Attaches the image as a loop device with direct I/O; the first line of losetup's output is the
  // device path.
  auto loop = test_support::run_command(
      {"losetup", "--find", "--show", "--direct-io=on", dir.file("disk.img")});
  // Without a loop device only the plain-file run above has taken place.
  if (loop.exit_code != 0) GTEST_SKIP() << "no loop device here: " << loop.output;
  std::string dev = loop.output.substr(0, loop.output.find('\n'));
  check(dev, dir.file("disk.img"));
  test_support::run_command({"losetup", "--detach", dev});
}
