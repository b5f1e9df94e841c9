// partition_blocks: every byte in exactly one group, balance, split points.
#include "module/velo/partition_blocks.h"

#include <gtest/gtest.h>

#include <random>

using velo::Block;
using velo::Blocks;

namespace {

// Checks the invariants of one partition; returns a failure text or "".
std::string check(const Blocks& in, uint64_t bs, unsigned par, const std::vector<Blocks>& groups) {
  uint64_t total = 0, nonzero = 0;
  for (auto& b : in) total += b.length, nonzero += b.length ? 1 : 0;
  if (total == 0) return groups.empty() ? "" : "groups for no data";
  uint64_t expect_groups = std::min<uint64_t>(par, (total + bs - 1) / bs);
  if (groups.size() > expect_groups || groups.empty())
    return "group count " + std::to_string(groups.size());
  // Flatten: must reproduce the input exactly, in order, each byte once.
  Blocks flat;
  for (auto& g : groups) {
    if (g.empty()) return "an empty group";
    for (auto& b : g) {
      if (b.length == 0) return "a zero-length piece";
      if (!flat.empty() && flat.back().end() == b.offset) {
        flat.back().length += b.length;  // rejoin split pieces
      } else {
        if (!flat.empty() && b.offset < flat.back().end()) return "overlap or disorder";
        flat.push_back(b);
      }
    }
  }
  Blocks merged;
  for (auto& b : in) {
    if (!b.length) continue;
    if (!merged.empty() && merged.back().end() == b.offset)
      merged.back().length += b.length;
    else
      merged.push_back(b);
  }
  if (flat != merged) return "bytes lost or added";
  // Split points (a piece boundary inside an input extent) fall on blocks.
  for (size_t g = 0; g + 1 < groups.size(); ++g) {
    uint64_t cut = groups[g].back().end();
    bool extent_end = false;
    for (auto& b : in) extent_end |= b.length && b.end() == cut;
    if (!extent_end && cut % bs)
      return "split at " + std::to_string(cut) + " not on a block boundary";
  }
  return "";
}

TEST(PartitionBlocks, InvariantsOnRandomExtentLists) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 2000; ++round) {
    uint64_t bs = (round % 3 == 0) ? 512 : 4096;
    unsigned par = 1 + rng() % 8;
    Blocks in;
    uint64_t off = rng() % 10000;
    int n = static_cast<int>(rng() % 12);
    bool aligned = round % 2 == 0;
    for (int i = 0; i < n; ++i) {
      uint64_t len = rng() % 4 == 0 ? rng() % 3000 : rng() % (64ull << 20);
      if (aligned) off = off / bs * bs, len = len / bs * bs;
      in.emplace_back(off, len);
      off += len + (rng() % 2 ? rng() % (1 << 20) : 0);
    }
    auto groups = velo::partition_blocks(in, bs, par);
    ASSERT_TRUE(groups) << "round " << round;
    std::string why = check(in, bs, par, *groups);
    ASSERT_EQ(why, "") << "round " << round;
    if (aligned && !groups->empty()) {
      uint64_t total = 0;
      for (auto& b : in) total += b.length;
      uint64_t share = total / groups->size();
      // Aligned extents can always be cut on a block: each group is within
      // one block of its share, apart from the last which takes the rest.
      for (size_t g = 0; g + 1 < groups->size(); ++g) {
        uint64_t s = 0;
        for (auto& b : (*groups)[g]) s += b.length;
        if (groups->size() == par) {
          EXPECT_LE(s, share + 2 * bs) << "round " << round;
          EXPECT_GE(s + 2 * bs, share) << "round " << round;
        }
      }
    }
  }
}

TEST(PartitionBlocks, EdgeCases) {
  EXPECT_FALSE(velo::partition_blocks({{0, 10}}, 0, 2));
  EXPECT_FALSE(velo::partition_blocks({{0, 10}}, 512, 0));
  EXPECT_FALSE(velo::partition_blocks({{4096, 10}, {0, 10}}, 512, 2)) << "disorder";
  EXPECT_FALSE(velo::partition_blocks({{0, 1000}, {999, 10}}, 512, 2)) << "overlap";
  EXPECT_TRUE(velo::partition_blocks({}, 512, 4)->empty());
  EXPECT_TRUE(velo::partition_blocks({{100, 0}}, 512, 4)->empty());
  auto one = velo::partition_blocks({{0, 100}}, 512, 4);  // less than a block: one group
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], Blocks({{0, 100}}));
  auto even = velo::partition_blocks({{0, 8192}}, 512, 2);
  ASSERT_EQ(even->size(), 2u);
  EXPECT_EQ((*even)[0], Blocks({{0, 4096}}));
  EXPECT_EQ((*even)[1], Blocks({{4096, 4096}}));
}

}  // namespace
