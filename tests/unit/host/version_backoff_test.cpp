/*
 * Tests two host helpers. Loose_Version parses loose version text and orders versions part by
 * part. Exponential_Backoff_Iterator produces a sequence of retry delays that ends when it
 * compares equal to a default-constructed iterator. The take helper drains an iterator into a
 * vector so that whole sequences can be compared at once.
 */
#include "host/exponential_backoff_iterator.h"
#include "host/loose_version.h"

#include <gtest/gtest.h>

#include <vector>

using corvanta::Exponential_Backoff_Iterator;
using corvanta::Loose_Version;

// "9.10.0" above "9.9.9" shows that parts compare as numbers, not as text. "9.3" below "9.3.0"
// shows that a missing part ranks below a present one. A leading v or V and surrounding spaces are
// ignored. "_" and "-" are treated alike, and letters ignore case, so "_b2" equals "-B2". "rc1"
// ranks below "1".
TEST(Loose_Version, ComparesComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"9.2.0", "9.3.0", -1},         {"9.3.0", "9.3.0", 0},
      {"9.10.0", "9.9.9", 1},         {"9.3", "9.3.0", -1},
      {"V9.3.0", "9.3.0", 0},         {"v9.2.1", "9.3.0", -1},
      {"9.3.rc1", "9.3.1", -1},       {"9.3.0-beta", "9.3.0-alpha", 1},
      {"9.3.0.20240101", "9.3.0", 1}, {"10", "9.99", 1},
      {" 9.3.0 ", "9.3.0", 0},        {"9.3.0_b2", "9.3.0-B2", 0},
  };
  for (auto& c : cases) {
    Loose_Version a(c.a), b(c.b);
    ASSERT_TRUE(a.valid()) << c.a;
    ASSERT_TRUE(b.valid()) << c.b;
    int r = a.compare(b);
    // compare may return any magnitude, so only its sign is checked; (r > 0) - (r < 0) maps it to
    // -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign; for example, "10" against "9.99" gives 1 one way
    // and -1 the other.
    EXPECT_EQ(-((r > 0) - (r < 0)),
              [&] {
                int s = b.compare(a);
                return (s > 0) - (s < 0);
              }())
        << "not antisymmetric: " << c.a << " vs " << c.b;
  }
}

// A failed parse keeps the version parsed before it. str() returns the text with its spaces
// trimmed but keeps the "V".
TEST(Loose_Version, ParseRejectsNonVersionsAndKeepsThePreviousOne) {
  Loose_Version v;
  EXPECT_FALSE(v.valid());
  EXPECT_TRUE(v.parse("9.3.0"));
  for (const char* bad : {"", "   ", "abc", "9.3;rm", "9/3", "v"}) {
    EXPECT_FALSE(v.parse(bad)) << bad;
    EXPECT_EQ(v.str(), "9.3.0");
  }
  EXPECT_TRUE(v.parse(" V9.2.1 "));
  EXPECT_EQ(v.str(), "V9.2.1");
  // An empty version is below every real one.
  EXPECT_LT(Loose_Version().compare(Loose_Version("0")), 0);
  // Huge components saturate instead of wrapping.
  EXPECT_GT(Loose_Version("99999999999999999999999").compare(Loose_Version("18446744073709551614")),
            0);
}

// Stops at the end iterator or after max values, whichever comes first, so an endless sequence
// still returns.
std::vector<uint64_t> take(Exponential_Backoff_Iterator it, size_t max) {
  std::vector<uint64_t> out;
  for (Exponential_Backoff_Iterator end; it != end && out.size() < max; ++it) out.push_back(*it);
  return out;
}

// With jitter off, the delays are base * (2^k - 1). With base 1 and a count of 8, this gives 0
// through 127. With base 2, the exponent stops at the cap of 3: 0, 2, 6, 14, and then 14 repeats
// until the count of 6 is reached. A count of 0 gives no delays at all.
TEST(Exponential_Backoff_Iterator, DelaysDoubleUpToTheCapAndEndAtTheLimit) {
  EXPECT_EQ(take(Exponential_Backoff_Iterator(1, 8, 60, false), 100),
            (std::vector<uint64_t>{0, 1, 3, 7, 15, 31, 63, 127}));
  EXPECT_EQ(take(Exponential_Backoff_Iterator(2, 6, 3, false), 100),
            (std::vector<uint64_t>{0, 2, 6, 14, 14, 14}));
  EXPECT_TRUE(take(Exponential_Backoff_Iterator(1, 0, 5, false), 100).empty());
  // A practically endless sequence keeps going and saturates instead of wrapping.
  Exponential_Backoff_Iterator it(1000, 4294967295u, 60, false), end;
  for (int i = 0; i < 200; ++i) ++it;
  EXPECT_NE(it, end);
  EXPECT_EQ(*it, UINT64_MAX);
}

TEST(Exponential_Backoff_Iterator, JitterStaysWithinTheBound) {
  Exponential_Backoff_Iterator it(1, 12, 10, true), end;
  for (uint64_t k = 0; it != end; ++it, ++k) {
    // With jitter on, each delay lies between 0 and the delay without jitter: 2^min(k,10) - 1 for
    // base 1 and an exponent cap of 10. For attempt 11, that bound is 1023.
    uint64_t bound = (uint64_t(1) << (k < 10 ? k : 10)) - 1;
    EXPECT_LE(*it, bound) << "attempt " << k;
  }
}
