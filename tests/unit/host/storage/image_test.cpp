// Block images on a file:// pool: exact round trips, holes, compression,
// and refusal of damaged, truncated or extended objects.
#include "tests/unit/host/storage/image_cases.h"

#include "host/log_capture.h"
#include "tests/support/temp_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace corvanta;
using namespace storage_test;

namespace {

class Image_Test : public ::testing::Test {
 protected:
  // Replaces any earlier client with a new one for the given compression method; the returned
  // reference stays valid only until the next connect. A failed connect is reported with EXPECT,
  // so the test goes on and fails later.
  Client_IO_Ex& connect(int method = COMPR_NONE) {
    Client_IO_Base::Options o;
    o.compression_method = method;
    io_.reset(new Client_IO_Ex());
    EXPECT_TRUE(io_->connect(url_, o)) << io_->error();
    return *io_;
  }
  std::string file(const std::string& path) { return dir_ + "/pool/" + path; }
  // Gives 0 when stat fails, so a missing object and an empty one look the same here.
  uint64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(file(path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  test_support::Temp_Root root_{"storage-image"};
  std::string dir_ = root_.path(), url_ = "file://" + dir_ + "/pool";
  std::unique_ptr<Client_IO_Ex> io_;
};

TEST_F(Image_Test, RoundTripsEveryCaseByteExact) {
  for (const Image_Case& c : image_cases()) {
    SCOPED_TRACE(c.name);
    auto disk = make_disk(c.disk_size, c.fill);
    auto extents = extents_of(c);
    // want is the sum of the extent lengths, the number of bytes the progress callback must
    // report.
    uint64_t want = 0, progress = 0;
    for (auto& e : extents) want += e.length;
    Client_IO_Ex& io = connect(c.method);
    std::string path = std::string("/vm1/") + c.name;
    // An odd bounce size makes pieces that straddle data blocks.
    ASSERT_TRUE(write_image(io, path, disk, extents, c.block_size, 300007, &progress))
        << io.error();
    EXPECT_EQ(progress, want);
    // The object path starts with a slash that file() does not want, hence substr(1).
    EXPECT_EQ(io.storage_size(), file_size(path.substr(1)));
    // Alignment 0 sets no limit; with 64 KiB, read_image flags any piece that crosses a 64 KiB
    // boundary through pieces_ok.
    for (size_t alignment : {size_t(0), size_t(64 << 10)}) {
      for (Holes holes : {HOLES_AS_ZEROS, HOLES_TAKEN, HOLES_DECLINED}) {
        SCOPED_TRACE("alignment " + std::to_string(alignment) + ", holes " + std::to_string(holes));
        Read_Result r = read_image(io, path, c.disk_size, alignment, holes, extents);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.pieces_ok);
        EXPECT_TRUE(r.disk == expected_disk(disk, extents));
        // Only with an all-zero disk do holes cover every extent byte; for "all_zero" that is 4 *
        // 1048576 = 4194304 bytes.
        if (holes == HOLES_TAKEN && c.fill == ZERO) {
          EXPECT_EQ(r.holes_taken, want) << "every zero block is a hole, taken whole";
        }
      }
    }
    if (c.fill == ZERO) {
      EXPECT_LT(io.storage_size(), 4096u) << "zero blocks must be holes";
    }
    if (c.fill == HALF_ZERO) {
      // HALF_ZERO fills 4096 random bytes of every 8192, so about half the disk is data. For
      // "half_zero_rbd_blocks" the limit is 3149824 * 6 / 10 = 1889894 bytes.
      EXPECT_LT(io.storage_size(), c.disk_size * 6 / 10);
    }
    if (c.fill == TEXT) {
      EXPECT_LT(io.storage_size(), want / 2) << "compression must apply";
    }
    if (c.fill == RANDOM) {
      // Random bytes do not shrink; the limit allows 2% plus 4096 bytes. For
      // "dense_random_odd_size", want is 3145745, so the limit is 3145745 + 62914 + 4096 =
      // 3212755.
      EXPECT_LT(io.storage_size(), want + want / 50 + 4096);
    }
  }
}

TEST_F(Image_Test, DamageAnywhereIsRefusedWithObjectAndOffset) {
  auto disk = make_disk(3 << 20, RANDOM, 5);
  for (int method : {COMPR_NONE, COMPR_ZSTD}) {
    Client_IO_Ex& io = connect(method);
    ASSERT_TRUE(write_image(io, "/d/img", disk, {{0, disk.size()}}, 512));
    const std::string f = file("d/img");
    uint64_t size = file_size("d/img");
    // Spots near the start, in the middle and near the end of the object, so damage is tried in
    // several places of it.
    std::vector<uint64_t> spots = {3, 60, 130, 150, 176, 5000, size / 2, size - 60, size - 5};
    for (uint64_t at : spots) {
      SCOPED_TRACE("method " + std::to_string(method) + ", byte " + std::to_string(at));
      int fd = ::open(f.c_str(), O_RDWR);
      char b;
      ASSERT_EQ(::pread(fd, &b, 1, static_cast<off_t>(at)), 1);
      char flipped = static_cast<char>(b ^ 0x10);
      ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
      Log_Capture logs;
      Read_Result r = read_image(io, "/d/img", disk.size(), 0);
      // The byte is put back before any check, so a failed expectation still leaves an intact
      // object for the next spot and the final read.
      ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
      ::close(fd);
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.error.find("'/d/img'"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("at byte offset "), std::string::npos) << r.error;
      EXPECT_TRUE(logs.contains(r.error, LM_ERROR));
      // Whatever was handed out before the damage was found is right.
      for (size_t i = 0; i < disk.size(); i += 4096)
        if (r.disk[i] != 0) {
          // Only every 4096th byte is sampled, and zero bytes are skipped because the blank disk
          // is zero there anyway.
          ASSERT_EQ(r.disk[i], disk[i]) << "wrong byte handed out at " << i;
        }
    }
    // Every flip was undone, so the object must read cleanly again.
    EXPECT_TRUE(read_image(io, "/d/img", disk.size(), 0).ok) << "restored file reads again";
  }
}

TEST_F(Image_Test, TruncatedOrExtendedObjectIsRefused) {
  auto disk = make_disk(2 << 20, RANDOM, 9);
  Client_IO_Ex& io = connect();
  ASSERT_TRUE(write_image(io, "t/img", disk, {{0, disk.size()}}, 512));
  const std::string f = file("t/img");
  uint64_t size = file_size("t/img");
  std::ifstream in(f, std::ios::binary);
  // The whole object is kept in memory so each cut and the extension can rebuild the file from it.
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(whole.size(), size);
  struct Cut {
    uint64_t length;
    const char* says;
  } cuts[] = {
      {0, "truncated"},
      {100, "truncated"},
      {128, "truncated"},             // superblock only
      {128 + 48 + 100, "truncated"},  // inside the first payload
      {size - 48, "truncated"},       // every data record, no end record
      {size - 1, "truncated"},
  };
  for (auto& c : cuts) {
    SCOPED_TRACE(c.length);
    // The temporary stream is flushed and closed at the end of this statement, so the read below
    // sees the shortened file.
    std::ofstream(f, std::ios::binary | std::ios::trunc)
        .write(whole.data(), static_cast<std::streamsize>(c.length));
    Read_Result r = read_image(io, "t/img", disk.size(), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("'t/img'"), std::string::npos) << r.error;
  }
  // The intact object followed by one extra byte.
  std::ofstream(f, std::ios::binary | std::ios::trunc) << whole << "x";
  Read_Result r = read_image(io, "t/img", disk.size(), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("after the end record"), std::string::npos) << r.error;
}

TEST_F(Image_Test, FailedWriteLeavesNoObject) {
  auto disk = make_disk(4 << 20, RANDOM);
  Client_IO_Ex& io = connect();
  ASSERT_TRUE(io.open("v/chunk_0", Client_IO_Base::MODE_WRITE));
  Image_Block_Writer w(io);
  ASSERT_TRUE(w.init(512, 512, 1, 0));
  ASSERT_TRUE(w.write_superblock(nullptr, nullptr, 0, nullptr, 0));
  w.add_block(0, disk.size());
  int calls = 0;
  Log_Capture logs;
  // With a 4 MiB extent and at most 1 MiB per call, two pieces succeed before the third call
  // fails.
  EXPECT_FALSE(w.write_blocks(nullptr, [&](const char** data, size_t n, uint64_t off) -> int64_t {
    if (++calls == 3) return -1;  // the disk read fails midway
    *data = disk.data() + off;
    return static_cast<int64_t>(std::min<size_t>(n, 1 << 20));
  }));
  EXPECT_TRUE(logs.contains("Failed to write block image 'v/chunk_0'"));
  // After abort the object must not exist, so stat fails.
  io.abort();
  uint64_t size = 0;
  EXPECT_FALSE(io.stat("v/chunk_0", size));
  // A progress callback that says stop also fails the write.
  ASSERT_TRUE(io.open("v/chunk_1", Client_IO_Base::MODE_WRITE));
  Image_Block_Writer w2(io);
  ASSERT_TRUE(w2.init(512, 4096, 1, 0));
  ASSERT_TRUE(w2.write_superblock(nullptr, nullptr, 0, nullptr, 0));
  w2.add_block(0, disk.size());
  // The progress callback refuses at once, so no piece is finished.
  EXPECT_FALSE(w2.write_blocks([](uint64_t) { return false; },
                               [&](const char** data, size_t n, uint64_t off) -> int64_t {
                                 *data = disk.data() + off;
                                 return static_cast<int64_t>(std::min<size_t>(n, 1 << 20));
                               }));
}

TEST_F(Image_Test, WriterRefusesBadGeometryAndUnknownCompression) {
  Client_IO_Ex& io = connect();
  ASSERT_TRUE(io.open("x", Client_IO_Base::MODE_WRITE));
  Image_Block_Writer w(io);
  // Each refused init leaves the writer uninitialised, which is why write_superblock below must
  // fail.
  EXPECT_FALSE(w.init(500, 512, 1, 0));
  EXPECT_FALSE(w.init(512, 1000, 1, 0));
  EXPECT_FALSE(w.init(512, 512, 2, 0));
  EXPECT_FALSE(w.write_superblock(nullptr, nullptr, 0, nullptr, 0)) << "not initialised";
  io.abort();
  Client_IO_Base::Options o;
  // 7 is not one of the COMPR_ methods used elsewhere, and the connect error must mention
  // compression.
  o.compression_method = 7;
  Client_IO_Ex bad;
  EXPECT_FALSE(bad.connect(url_, o));
  EXPECT_NE(bad.error().find("compression"), std::string::npos);
}

TEST_F(Image_Test, ConsumerStopEndsTheRead) {
  auto disk = make_disk(2 << 20, RANDOM);
  Client_IO_Ex& io = connect();
  ASSERT_TRUE(write_image(io, "s", disk, {{0, disk.size()}}, 512));
  ASSERT_TRUE(io.open("s", Client_IO_Base::MODE_READ));
  Image_Block_Reader reader;
  int pieces = 0;
  EXPECT_FALSE(reader.read_blocks_align(
      io, [&](const char*, size_t, uint64_t) { return ++pieces < 2; }, 0));
  EXPECT_TRUE(reader.consumer_stopped());
  EXPECT_EQ(pieces, 2);
  io.close();
  // So does a hole consumer that says stop.
  auto zero = make_disk(2 << 20, ZERO);
  ASSERT_TRUE(write_image(io, "z", zero, {{0, zero.size()}}, 512));
  ASSERT_TRUE(io.open("z", Client_IO_Base::MODE_READ));
  Image_Block_Reader holes;
  EXPECT_FALSE(holes.read_blocks_align(
      io, [&](const char*, size_t, uint64_t) { return true; }, 0,
      [](uint64_t, uint64_t) { return -1; }));
  EXPECT_TRUE(holes.consumer_stopped());
}

}  // namespace
