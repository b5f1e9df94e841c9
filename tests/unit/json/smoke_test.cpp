/*
 * Reads one document and writes it back, expecting object keys in name order and
 * 18446744073709551615 kept exactly.
 */
#include "json/json_spirit.h"

#include <gtest/gtest.h>

using namespace json_spirit;

TEST(Json_Smoke, RoundTrip) {
  Value v;
  ASSERT_TRUE(read(R"({"b":[1,2.5,"x",null,true],"a":18446744073709551615})", v));
  EXPECT_EQ(write(v), R"({"a":18446744073709551615,"b":[1,2.5,"x",null,true]})");
}
