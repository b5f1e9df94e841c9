// The chunk image writer against a file:// pool: reads through its buffer,
// the image it leaves, and its failures.
#include "module/servant/client_io_writer.h"

#include "host/log_capture.h"
#include "host/storage/image.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using cnware::Blocks;
using cnware::Client_IO_Writer;
using corvanta::Client_IO_Ex;

namespace {

constexpr uint64_t MiB = 1 << 20;
const uint8_t SET_UUID[16] = {0x6f, 0x1c, 0x2a, 0x9e, 0x0d, 0x3b, 0x4c, 0x55,
                              0x8a, 0x77, 0x1e, 0x2f, 0x3a, 0x4b, 0x5c, 0x6d};

class Client_IO_Writer_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "file://" + root_.path() + "/pool";
    // A disk of 32 MiB: pseudo-random bytes with zero stretches inside the
    // saved extents, which the image keeps as holes.
    disk_.resize(32 * MiB);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : disk_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::memset(disk_.data() + 2 * MiB, 0, MiB);
    std::memset(disk_.data() + 17 * MiB + 4096, 0, 8192);
  }

  bool open(Client_IO_Ex& io, const std::string& path, int mode) {
    return io.connect(url_, Client_IO_Ex::Options()) && io.open(path, mode);
  }

  // A reader over disk_ that records every request.
  Client_IO_Writer::Reader reader() {
    return [this](char* buf, size_t len, uint64_t offset) -> int64_t {
      reads_.push_back({offset, len});
      if (offset + len > disk_.size()) return -1;
      std::memcpy(buf, disk_.data() + offset, len);
      return static_cast<int64_t>(len);
    };
  }

  // Writes one image of these extents; the result of write().
  bool write_image(const std::string& path, const Blocks& blocks, size_t buffer_size,
                   const Client_IO_Writer::Reader& read,
                   const Client_IO_Writer::Progress& progress = nullptr,
                   const Client_IO_Writer::Batch_Reader& batch = nullptr) {
    Client_IO_Ex io;
    EXPECT_TRUE(open(io, path, Client_IO_Ex::MODE_WRITE)) << io.error();
    bool ok;
    {
      Client_IO_Writer writer(io, buffer_size);
      EXPECT_TRUE(writer.init_image(SET_UUID, 512));
      ok = writer.write(blocks, progress, read, batch);
    }
    if (ok) {
      EXPECT_TRUE(io.close()) << io.error();
    }
    return ok;
  }

  test_support::Temp_Root root_{"client-io-writer"};
  std::string url_;
  std::vector<char> disk_;
  std::vector<cnware::Block> reads_;
};

}  // namespace

TEST_F(Client_IO_Writer_Test, ReadsThroughTheBufferAndTheImageReadsBack) {
  // 20 MiB in two extents, with an 8 MiB buffer
  const Blocks blocks = {{MiB, 12 * MiB}, {16 * MiB, 8 * MiB}};
  uint64_t progressed = 0;
  ASSERT_TRUE(write_image("/dom-1/vol-1_0", blocks, 8 * MiB, reader(), [&](uint64_t n) {
    progressed += n;
    return true;
  }));
  EXPECT_EQ(progressed, 20 * MiB);

  // every read fits the buffer, and the reads cover the extents in order
  ASSERT_FALSE(reads_.empty());
  Blocks covered;
  for (auto& r : reads_) {
    EXPECT_LE(r.length, 8 * MiB);
    if (!covered.empty() && covered.back().end() == r.offset)
      covered.back().length += r.length;
    else
      covered.push_back(r);
  }
  EXPECT_EQ(covered, blocks);
  // half buffers while the extent lasts: one half is read while the other
  // is stored
  EXPECT_EQ(reads_, (Blocks{{MiB, 4 * MiB},
                            {5 * MiB, 4 * MiB},
                            {9 * MiB, 4 * MiB},
                            {16 * MiB, 4 * MiB},
                            {20 * MiB, 4 * MiB}}));

  // The image holds exactly the extents' bytes, holes included.
  Client_IO_Ex in;
  ASSERT_TRUE(open(in, "/dom-1/vol-1_0", Client_IO_Ex::MODE_READ)) << in.error();
  std::vector<char> back(disk_.size(), 'X');
  std::vector<bool> seen(disk_.size() / 512, false);
  corvanta::Image_Block_Reader image;
  ASSERT_TRUE(image.read_blocks_align(
      in,
      [&](const char* data, size_t len, uint64_t offset) {
        std::memcpy(back.data() + offset, data, len);
        for (uint64_t s = offset / 512; s < (offset + len) / 512; ++s) seen[s] = true;
        return true;
      },
      MiB))
      << image.error();
  EXPECT_EQ(std::memcmp(image.set_uuid(), SET_UUID, 16), 0);
  EXPECT_EQ(std::memcmp(image.second_uuid(), SET_UUID, 16), 0);
  EXPECT_EQ(image.sector_size(), 512u);
  EXPECT_EQ(image.block_size(), 512u);
  EXPECT_EQ(image.disk_bytes(), 20 * MiB);
  for (auto& b : blocks) {
    EXPECT_EQ(std::memcmp(back.data() + b.offset, disk_.data() + b.offset, b.length), 0)
        << b.offset;
  }
  // nothing outside the extents
  for (uint64_t s = 0; s < seen.size(); ++s) {
    uint64_t at = s * 512;
    bool inside = false;
    for (auto& b : blocks) inside = inside || (at >= b.offset && at < b.end());
    ASSERT_EQ(seen[s], inside) << at;
  }
}

// Small extents go to a batch reader in groups that fill a half of the
// buffer; the image still holds exactly those bytes.
TEST_F(Client_IO_Writer_Test, SmallExtentsAreReadInBatches) {
  Blocks blocks;
  for (uint64_t at = 0; at < 24 * MiB; at += 96 * 1024) blocks.push_back({at + 4096, 4096});
  std::vector<size_t> batch_sizes;
  auto batch = [&](const std::vector<Client_IO_Writer::Read_Piece>& pieces) {
    batch_sizes.push_back(pieces.size());
    for (const auto& p : pieces) {
      reads_.push_back({p.offset, p.len});
      std::memcpy(p.buf, disk_.data() + p.offset, p.len);
    }
    return true;
  };
  ASSERT_TRUE(write_image("/dom-1/batches", blocks, 256 * 1024, reader(), nullptr, batch));
  ASSERT_FALSE(batch_sizes.empty());
  for (size_t n : batch_sizes) EXPECT_LE(n, 32u) << "a batch fits half the buffer";
  EXPECT_EQ(reads_, blocks) << "every extent read once, in order";

  Client_IO_Ex in;
  ASSERT_TRUE(open(in, "/dom-1/batches", Client_IO_Ex::MODE_READ)) << in.error();
  corvanta::Image_Block_Reader image;
  size_t checked = 0;
  ASSERT_TRUE(image.read_blocks_align(
      in,
      [&](const char* data, size_t len, uint64_t offset) {
        EXPECT_EQ(0, std::memcmp(data, disk_.data() + offset, len)) << offset;
        checked += len;
        return true;
      },
      0))
      << image.error();
  EXPECT_EQ(checked, blocks.size() * 4096);

  // A failing batch ends the write.
  EXPECT_FALSE(write_image("/dom-1/batch-fails", blocks, 256 * 1024, reader(), nullptr,
                           [](const std::vector<Client_IO_Writer::Read_Piece>&) { return false; }));
}

TEST_F(Client_IO_Writer_Test, ReaderOneByteShortFails) {
  corvanta::Log_Capture cap;
  auto full = reader();
  auto short_by_one = [&](char* buf, size_t len, uint64_t offset) -> int64_t {
    int64_t got = full(buf, len, offset);
    return got > 0 ? got - 1 : got;
  };
  EXPECT_FALSE(write_image("/dom-1/short", {{0, 3 * MiB}}, MiB, short_by_one));
  EXPECT_EQ(reads_.size(), 1u);  // the first short read ends it
  EXPECT_TRUE(cap.contains("read 524287 of 524288 bytes at disk offset 0", LM_ERROR)) << cap.all();
}

TEST_F(Client_IO_Writer_Test, FailuresEndTheWrite) {
  struct Case {
    const char* name;
    size_t buffer;
    Client_IO_Writer::Reader read;
    Client_IO_Writer::Progress progress;
    size_t reads;  // most reads before the end (read ahead: one half more)
  };
  const Case cases[] = {
      {"reader fails", MiB, [](char*, size_t, uint64_t) -> int64_t { return -1; }, nullptr, 0},
      {"progress says stop", MiB, nullptr, [](uint64_t) { return false; }, 2},
      // a buffer that cannot be mapped is never read into
      {"no buffer", 0, nullptr, nullptr, 0},
      {"buffer too large to map", SIZE_MAX / 2, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads_.clear();
    auto recording = reader();
    auto read = c.read ? c.read : recording;
    EXPECT_FALSE(
        write_image(std::string("/dom-1/") + c.name, {{0, 4 * MiB}}, c.buffer, read, c.progress));
    EXPECT_LE(reads_.size(), c.reads);
  }
}

TEST_F(Client_IO_Writer_Test, ImageSetUpFailures) {
  struct Case {
    uint64_t block_size;
    const char* log;
  };
  const Case cases[] = {
      {1000, "Failed to init image writer.\n"},
      {(1ull << 32) + 512, "Failed to init image writer.\n"},  // would wrap to 512
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block_size);
    corvanta::Log_Capture cap;
    Client_IO_Ex io;
    ASSERT_TRUE(open(io, "/dom-1/bad", Client_IO_Ex::MODE_WRITE)) << io.error();
    Client_IO_Writer writer(io, MiB);
    EXPECT_FALSE(writer.init_image(SET_UUID, c.block_size));
    EXPECT_TRUE(cap.contains(c.log, LM_ERROR)) << cap.all();
  }
  // A connection with no object open cannot take the superblock.
  corvanta::Log_Capture cap;
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(url_, Client_IO_Ex::Options()));
  Client_IO_Writer writer(io, MiB);
  EXPECT_FALSE(writer.init_image(SET_UUID, 4096));
  EXPECT_TRUE(cap.contains("Failed to write image super block, error: ", LM_ERROR)) << cap.all();
}
