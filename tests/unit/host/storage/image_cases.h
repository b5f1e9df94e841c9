// Shared helpers of the block image tests: a synthetic disk, writing some
// of its extents as an image through a bounded bounce buffer (as the backup
// does), and reading an image back into a blank disk.
#pragma once

#include "host/storage/client_io.h"
#include "host/storage/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace storage_test {

enum Fill { RANDOM, ZERO, HALF_ZERO, TEXT };

struct Extent {
  uint64_t offset, length;
};

struct Image_Case {
  const char* name;
  uint64_t disk_size;
  std::vector<Extent> extents;  // empty = the whole disk
  Fill fill;
  int method;
  uint32_t block_size;
};

inline std::vector<char> make_disk(uint64_t size, Fill fill, uint32_t seed = 1) {
  std::vector<char> d(size, 0);
  std::mt19937_64 rng(seed);
  auto random_fill = [&](char* p, size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(p + i, &v, 8);
    }
    for (size_t i = n & ~size_t(7); i < n; ++i) p[i] = static_cast<char>(rng());
  };
  switch (fill) {
    case RANDOM:
      random_fill(d.data(), d.size());
      break;
    case ZERO:
      break;
    case HALF_ZERO:
      for (uint64_t off = 0; off < size; off += 8192)
        random_fill(d.data() + off, std::min<uint64_t>(4096, size - off));
      break;
    case TEXT: {
      static const char* words[] = {"backup ", "restore ", "chunk ",
                                    "extent ", "volume ",  "snapshot "};
      size_t i = 0;
      while (i < size) {
        const char* w = words[rng() % 6];
        for (const char* c = w; *c && i < size; ++c) d[i++] = *c;
      }
      break;
    }
  }
  return d;
}

inline std::vector<Extent> extents_of(const Image_Case& c) {
  if (c.extents.empty()) return {{0, c.disk_size}};
  return c.extents;
}

// Writes the case's extents of disk as an image at path; bounce is the
// largest piece handed to the writer at once.
inline bool write_image(corvanta::Client_IO_Ex& io, const std::string& path,
                        const std::vector<char>& disk, const std::vector<Extent>& extents,
                        uint32_t block_size, size_t bounce = 1 << 20,
                        uint64_t* progress_total = nullptr) {
  if (!io.open(path, corvanta::Client_IO_Base::MODE_WRITE)) return false;
  corvanta::Image_Block_Writer w(io);
  uint8_t uuid[16];
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i + 1);
  if (!w.init(512, block_size, 1, 0) || !w.write_superblock(uuid, uuid, 0, nullptr, 0))
    return false;
  for (auto& e : extents) w.add_block(e.offset, e.length);
  std::vector<char> buf(bounce);
  uint64_t seen = 0;
  bool ok = w.write_blocks(
      [&](uint64_t n) {
        seen += n;
        return true;
      },
      [&](const char** data, size_t n, uint64_t off) -> int64_t {
        size_t m = std::min(n, buf.size());
        if (off + m > disk.size()) return -1;
        std::memcpy(buf.data(), disk.data() + off, m);
        *data = buf.data();
        return static_cast<int64_t>(m);
      });
  if (progress_total) *progress_total = seen;
  return ok && io.close();
}

// What a read does with hole records: no hole consumer, one that takes
// them (and writes their zeros itself), one that declines them.
enum Holes { HOLES_AS_ZEROS, HOLES_TAKEN, HOLES_DECLINED };

struct Read_Result {
  bool ok = false;
  uint64_t holes_taken = 0;  // bytes of holes the hole consumer took
  std::vector<char> disk;
  std::string error;
  bool pieces_ok = true;  // no piece crossed an alignment boundary or strayed out of the disk
};

inline Read_Result read_image(corvanta::Client_IO_Ex& io, const std::string& path,
                              uint64_t disk_size, size_t alignment, Holes holes = HOLES_AS_ZEROS,
                              const std::vector<Extent>& extents = {}) {
  Read_Result r;
  // Taken holes must zero exactly their bytes: the extents start dirty.
  r.disk.assign(disk_size, 0);
  if (holes == HOLES_TAKEN)
    for (const Extent& x : extents) std::memset(r.disk.data() + x.offset, 0xee, x.length);
  corvanta::Image_Block_Reader::Hole_Consumer hole;
  if (holes != HOLES_AS_ZEROS)
    hole = [&](uint64_t n, uint64_t off) {
      if (holes == HOLES_DECLINED) return 0;
      if (off + n > r.disk.size() || n == 0) {
        r.pieces_ok = false;
        return -1;
      }
      std::memset(r.disk.data() + off, 0, n);
      r.holes_taken += n;
      return 1;
    };
  if (!io.open(path, corvanta::Client_IO_Base::MODE_READ)) {
    r.error = io.error();
    return r;
  }
  corvanta::Image_Block_Reader reader;
  r.ok = reader.read_blocks_align(
      io,
      [&](const char* data, size_t n, uint64_t off) {
        if (off + n > r.disk.size() || n == 0) {
          r.pieces_ok = false;
          return false;
        }
        if (alignment && off / alignment != (off + n - 1) / alignment) r.pieces_ok = false;
        std::memcpy(r.disk.data() + off, data, n);
        return true;
      },
      alignment, hole);
  if (!r.ok) r.error = io.error();
  io.close();
  return r;
}

// The bytes of disk inside the extents, zero elsewhere: what a restore onto
// a blank disk must give.
inline std::vector<char> expected_disk(const std::vector<char>& disk,
                                       const std::vector<Extent>& extents) {
  std::vector<char> e(disk.size(), 0);
  for (auto& x : extents) std::memcpy(e.data() + x.offset, disk.data() + x.offset, x.length);
  return e;
}

inline std::vector<Image_Case> image_cases() {
  using namespace corvanta;
  const uint64_t MiB = 1 << 20;
  return {
      {"dense_random_odd_size", 3 * MiB + 17, {}, RANDOM, COMPR_NONE, 512},
      {"sparse_odd_extents",
       6 * MiB,
       {{4096, 4096},
        {MiB + 512, 300001},
        {2 * MiB + 7, 1},
        {5 * MiB - 1000, 1000},
        {5 * MiB, 700 * 1024}},
       RANDOM,
       COMPR_NONE,
       512},
      {"all_zero", 4 * MiB, {}, ZERO, COMPR_NONE, 4096},
      {"half_zero_rbd_blocks", 3 * MiB + 4096, {}, HALF_ZERO, COMPR_NONE, 4096},
      {"text_lz4", 5 * MiB + 3, {}, TEXT, COMPR_LZ4, 512},
      {"text_zstd", 5 * MiB + 3, {{0, 3 * MiB}, {3 * MiB + 5, 2 * MiB - 2}}, TEXT, COMPR_ZSTD, 512},
      {"random_lz4_kept_raw", 2 * MiB + 1, {}, RANDOM, COMPR_LZ4, 512},
      {"half_zero_zstd", 2 * MiB, {}, HALF_ZERO, COMPR_ZSTD, 4096},
      {"auto_is_lz4", MiB, {}, TEXT, COMPR_AUTO, 512},
  };
}

}  // namespace storage_test
