/*
 * Tests three small helpers of velo. Stopwatch calls its callback once, on destruction, with the
 * seconds since its start, but not after being moved from or without a start time. mmap_buffer
 * maps memory, hands it over on move and frees it. Block::end is start plus length.
 */
#include "module/velo/block.h"
#include "module/velo/buffer_traits.h"
#include "module/velo/stopwatch.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Stopwatch, CallsOnceWithElapsedSeconds) {
  int calls = 0;
  time_t got = -1;
  {
    // Starting 3 seconds in the past makes the elapsed time at least 3 without sleeping.
    auto w = velo::Stopwatch([&](time_t s) { ++calls, got = s; }, time(nullptr) - 3);
    auto moved = std::move(w);  // the moved-from watch must not fire
  }
  EXPECT_EQ(calls, 1);
  EXPECT_GE(got, 3);
  { velo::Stopwatch unset; }  // no start time: nothing to call
}

TEST(MmapBuffer, MapsMovesAndFrees) {
  velo::mmap_buffer none(0);
  EXPECT_EQ(none.buff(), nullptr);
  velo::mmap_buffer b(1 << 20);
  ASSERT_NE(b.buff(), nullptr);
  memset(b.buff(), 0xab, b.size());
  // The buffer moves to c, and b is left empty; the 0xab bytes must show through c.
  velo::mmap_buffer c = std::move(b);
  EXPECT_EQ(b.buff(), nullptr);
  EXPECT_EQ(static_cast<unsigned char>(c.buff()[12345]), 0xab);
  c.free();
  EXPECT_EQ(c.size(), 0u);
}

TEST(Block, End) {
  // A start of 2^40 shows that end is computed in 64 bits.
  velo::Block b(UINT64_C(1) << 40, 4096);
  EXPECT_EQ(b.end(), (UINT64_C(1) << 40) + 4096);
}
