// CRC-32C, compression names, object paths and the I/O options record.
#include "host/storage/client_io.h"
#include "host/storage/compression.h"
#include "host/storage/crc32c.h"
#include "host/storage/object_path.h"
#include "json/read_write.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace corvanta;
namespace js = json_spirit;

TEST(Crc32c, KnownVectorsAndBothPathsAgree) {
  // 0xE3069283 is the standard CRC-32C check value for "123456789"; the dispatching and portable
  // paths must both produce it.
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_portable("123456789", 9), 0xE3069283u);
  // Empty input gives 0 with the default seed.
  EXPECT_EQ(crc32c("", 0), 0u);
  std::vector<char> zeros(32, 0);
  EXPECT_EQ(crc32c(zeros.data(), 32), 0x8A9136AAu);  // RFC 3720 B.4

  // The fixed seed makes the buffer the same on every run.
  std::mt19937 rng(7);
  // 1 MiB plus 16 bytes, so a start offset of up to 7 plus the 1 MiB length stays inside the
  // buffer.
  std::vector<char> buf((1 << 20) + 16);
  for (auto& c : buf) c = static_cast<char>(rng());
  // Buffers run as interleaved streams joined every 24 KiB, then every
  // 4080 bytes: lengths around those joins too.
  for (size_t start : {0, 1, 3, 7}) {
    // For example, 24575, 24576 and 24577 straddle the 24 KiB join, 4079, 4080 and 4087 the
    // 4080-byte join, and 8160 is two 4080 blocks.
    for (size_t len : {0, 1, 7, 8, 9, 63, 4079, 4080, 4087, 4096, 8160, 8167, 24575, 24576, 24577,
                       28656, 49159, 65537, 1 << 20}) {
      uint32_t hw = crc32c(buf.data() + start, len);
      EXPECT_EQ(hw, crc32c_portable(buf.data() + start, len)) << start << "+" << len;
      // Continuation: crc(a+b) == crc(b, crc(a)).
      size_t half = len / 2;
      // With len 9, the CRC of the first 4 bytes seeds the CRC of the remaining 5.
      EXPECT_EQ(hw,
                crc32c(buf.data() + start + half, len - half, crc32c(buf.data() + start, half)));
    }
  }
}

// "LZ4" in upper case is accepted; "auto" gets ".lz4" because it resolves to LZ4.
TEST(Compression, NamesValuesAndSuffixes) {
  struct Case {
    const char* name;
    int value;
    const char* suffix;
  } cases[] = {{"none", COMPR_NONE, ""},
               {"auto", COMPR_AUTO, ".lz4"},
               {"LZ4", COMPR_LZ4, ".lz4"},
               {"zstd", COMPR_ZSTD, ".zst"}};
  for (auto& c : cases) {
    EXPECT_EQ(compression_name_to_value(c.name, -1), c.value) << c.name;
    EXPECT_EQ(compression_value_to_suffix(c.value), c.suffix) << c.name;
  }
  // An unknown name returns the fallback that was passed in, here -1.
  EXPECT_EQ(compression_name_to_value("gzip", -1), -1);
  EXPECT_EQ(compression_value_to_suffix(-1), "");
  EXPECT_EQ(compression_effective(COMPR_AUTO), COMPR_LZ4);
  // A value outside the known methods, such as 9, resolves to -1.
  EXPECT_EQ(compression_effective(9), -1);
}

// A leading slash is dropped and repeated or trailing slashes collapse; "..", ".", an empty path,
// a backslash or a ".part-" name is refused, but "..b" is an ordinary name.
TEST(ObjectPath, NormalisesAndRefuses) {
  struct Case {
    const char* in;
    const char* out;  // null = refused
  } cases[] = {
      {"/vm/disk_0.lz4", "vm/disk_0.lz4"},
      {"host//vm/a", "host/vm/a"},
      {"a/b/", "a/b"},
      {"..", nullptr},
      {"a/../b", nullptr},
      {"/../etc/passwd", nullptr},
      {"./a", nullptr},
      {"", nullptr},
      {"///", nullptr},
      {"a\\b", nullptr},
      {"a/.part-x", nullptr},
      {"a/..b", "a/..b"},
  };
  for (auto& c : cases) {
    std::string out, err;
    bool ok = normalize_object_path(c.in, out, &err);
    if (c.out) {
      EXPECT_TRUE(ok) << c.in << ": " << err;
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_FALSE(ok) << c.in;
      // The error message quotes the refused input.
      EXPECT_NE(err.find(c.in), std::string::npos) << err;
    }
  }
}

TEST(ClientOptions, DumpLoadRoundTripAndWrongKinds) {
  Client_IO_Base::Options o;
  o.pool_uuid = "p1";
  o.pool_url = "http://127.0.0.1:1/d2/pools/v1/p1";
  o.set_access_key("k3y");
  o.compression_method = COMPR_ZSTD;
  o.compression_level = 5;
  o.rate_limits.bytes_per_second = 1000;
  // The 1000 bytes per second are split across 4 channels, so the reloaded value is 1000 / 4 =
  // 250.
  o.set_rate_limits_by_channels(4);
  o.max_seconds_retry = 33;
  o.resumption_buffer_size = 1 << 20;
  o.server_side_dedup = true;
  o.d2t_access_mode = Client_IO_Base::D2T_Access_RPC;
  js::Value v;
  o >> v;
  // Through text, as the servant parameters travel.
  js::Value back;
  ASSERT_TRUE(js::read(js::write(v), back));
  Client_IO_Base::Options p;
  ASSERT_TRUE(p << back);
  EXPECT_EQ(p.pool_uuid, "p1");
  EXPECT_EQ(p.pool_url, o.pool_url);
  EXPECT_EQ(p.access_key().view(), "k3y");
  EXPECT_EQ(p.compression_method, COMPR_ZSTD);
  EXPECT_EQ(p.compression_level, 5);
  EXPECT_EQ(p.rate_limits.bytes_per_second, 250u);
  EXPECT_EQ(p.max_seconds_retry, 33);
  EXPECT_EQ(p.resumption_buffer_size, 1u << 20);
  EXPECT_TRUE(p.server_side_dedup);
  // D2T_Access_RPC is serialised as the integer 2.
  EXPECT_EQ(p.d2t_access_mode, 2);

  Client_IO_Base::Options d;
  // An empty object loads and leaves the defaults in place, e.g. max_seconds_retry stays 600.
  EXPECT_TRUE(d.load(js::Object{}));  // defaults stay
  EXPECT_EQ(d.max_seconds_retry, 600);
  std::string err;
  // compression_method must be a number; a string fails, and err names "options".
  EXPECT_FALSE(d.load(js::Object{{"compression_method", js::Value("lz4")}}, &err));
  EXPECT_NE(err.find("options"), std::string::npos);
  // A value that is not an object is refused.
  EXPECT_FALSE(d.load(js::Value(3), &err));
}

TEST(PoolInfo, SetOptionsByPool) {
  Pool_Info info;
  ASSERT_TRUE(info.load(js::Object{{"uuid", js::Value("u")}, {"url", js::Value("file:///x")}}));
  Client_IO_Base::Options o;
  // Copies the pool's uuid and url into the options.
  EXPECT_TRUE(set_options_by_pool(o, info));
  EXPECT_EQ(o.pool_uuid, "u");
  EXPECT_EQ(o.pool_url, "file:///x");
  Pool_Info bad;
  // url is required: an object with only a uuid fails to load.
  EXPECT_FALSE(bad.load(js::Object{{"uuid", js::Value("u")}}));
}
