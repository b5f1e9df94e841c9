// Sizes in binary units, rounded to a tenth, and times in UTC by strftime.
#include "host/framework/text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

using namespace corvanta;

// Each size is divided into the largest binary unit that keeps it below 1024, then shown to one
// decimal.
TEST(Pretty_Formatter, SizesInBinaryUnits) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1126, "1.1 KiB"},        // 1.0996: rounds to the nearest tenth
      {1048063, "1023.5 KiB"},  // stays below 1024 of its unit
      {1048575, "1.0 MiB"},     // 1023.999 KiB would read 1024.0 KiB
      {1610612736, "1.5 GiB"},
      {20ULL << 30, "20.0 GiB"},
      {(1ULL << 40) + (1ULL << 39), "1.5 TiB"},
      {1ULL << 50, "1.0 PiB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EiB"},
  };
  for (auto& c : cases) EXPECT_EQ(Pretty_Formatter::format_size(c.bytes), c.text) << c.bytes;
}

// Tokyo is nine hours ahead of UTC, so any local conversion would shift the hour.
TEST(POSIX_Time_To_ISO8601, UTCWhateverTheLocalZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(POSIX_Time_To_ISO8601(0).str(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(POSIX_Time_To_ISO8601(1700000000).str(), "2023-11-14T22:13:20Z");
  std::string as_string = POSIX_Time_To_ISO8601(1700000000, "%Y%m%d-%H%M%S");
  EXPECT_EQ(as_string, "20231114-221320");
  // 951782400 is 2000-02-29, day 31+29 = 60 of that leap year.
  EXPECT_STREQ(POSIX_Time_To_ISO8601(951782400, std::string("%F %j")).c_str(), "2000-02-29 060");
  // TZ and tzset are restored so later tests see the original zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// An empty format, a time too large to break down and a result too long for the output all give an
// empty string.
TEST(POSIX_Time_To_ISO8601, WhatCannotBeShownIsEmpty) {
  EXPECT_EQ(POSIX_Time_To_ISO8601(0, "").str(), "");
  EXPECT_EQ(POSIX_Time_To_ISO8601(std::numeric_limits<time_t>::max()).str(), "");
  std::string long_format(3000, 'x');
  long_format += "%Y";
  // 3004 characters of output still fit, while 5000 do not.
  EXPECT_EQ(POSIX_Time_To_ISO8601(0, long_format).str(), std::string(3000, 'x') + "1970");
  EXPECT_EQ(POSIX_Time_To_ISO8601(0, std::string(5000, 'x')).str(), "");
}
