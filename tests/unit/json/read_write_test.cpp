// Reading and writing JSON text: round trips, numbers, malformed input,
// nesting limit, repeated keys.
#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using namespace json_spirit;

namespace {

// Wraps inner in depth copies of open and close. nested(2) gives "[[]]", and nested(2, "{\"k\":",
// "}", "[]") gives {"k":{"k":[]}}, which is three container levels.
std::string nested(int depth, const char* open = "[", const char* close = "]",
                   const char* inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct Round_Trip {
  const char* name;
  std::string text;
  std::string compact;  // what write() gives back
};

class Json_Round_Trip : public testing::TestWithParam<Round_Trip> {};

// Text reads, writes to the expected compact form, and that form and the
// pretty form both read back to an equal value that writes the same again.
TEST_P(Json_Round_Trip, ReadWriteRead) {
  const Round_Trip& c = GetParam();
  Value v;
  std::string error;
  ASSERT_TRUE(read(c.text, v, &error)) << error;
  // write gives the compact form: no spaces, with object keys in sorted order.
  std::string out = write(v);
  EXPECT_EQ(out, c.compact);

  Value again;
  ASSERT_TRUE(read(out, again, &error)) << error;
  EXPECT_EQ(again, v);
  EXPECT_EQ(write(again), out);

  Value from_pretty;
  // The pretty-printed form must read back to an equal value too, not just the compact one.
  ASSERT_TRUE(read(write_formatted(v), from_pretty, &error)) << error;
  EXPECT_EQ(from_pretty, v);
}

const std::string UTF8 = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";

INSTANTIATE_TEST_SUITE_P(
    Table, Json_Round_Trip,
    testing::Values(
        Round_Trip{"EmptyObject", "{}", "{}"}, Round_Trip{"EmptyArray", "[]", "[]"},
        Round_Trip{"EmptyString", R"("")", R"("")"},
        Round_Trip{"EmptyContainersInside", R"([{},[],{"a":[]},""])", R"([{},[],{"a":[]},""])"},
        Round_Trip{"Literals", "[true,false,null]", "[true,false,null]"},
        Round_Trip{"Whitespace", " \n\t{ \"a\" : [ 1 , 2 ] ,\r\n \"b\" : { } }\n ",
                   R"({"a":[1,2],"b":{}})"},
        Round_Trip{"KeysSorted", R"({"b":1,"a":2,"c":{"z":0,"y":1}})",
                   R"({"a":2,"b":1,"c":{"y":1,"z":0}})"},
        Round_Trip{"RepeatedKeyLastWins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        Round_Trip{"RepeatedKeyNested", R"({"o":{"k":"x","k":"y","k":"z"}})", R"({"o":{"k":"z"}})"},
        Round_Trip{"Escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        Round_Trip{"ControlCharacters", R"("\u0000a\u001f\u0001")",
                   std::string("\"\\u0000a\\u001F\\u0001\"")},
        Round_Trip{"Utf8Raw", "\"" + UTF8 + "\"", "\"" + UTF8 + "\""},
        Round_Trip{"Utf8Escaped", R"("caf\u00e9 \u20ac \ud83d\ude00")", "\"" + UTF8 + "\""},
        Round_Trip{"KeyEscapes", R"({"a\"b\n\u00e9":1})", "{\"a\\\"b\\n\xc3\xa9\":1}"},
        Round_Trip{"EscapedKeysNested",
                   R"({"y\u0059":3,"a\u0041":{"x":2,"b\u0042":[{"c\u0043":1,"c\u0043":4}]}})",
                   R"({"aA":{"bB":[{"cC":4}],"x":2},"yY":3})"},
        Round_Trip{"Int64Min", "-9223372036854775808", "-9223372036854775808"},
        Round_Trip{"Int64Max", "9223372036854775807", "9223372036854775807"},
        Round_Trip{"AboveInt64Max", "9223372036854775808", "9223372036854775808"},
        Round_Trip{"Uint64Max", "18446744073709551615", "18446744073709551615"},
        Round_Trip{"MinusZeroInteger", "-0", "0"},
        Round_Trip{"BeyondUint64IsReal", "18446744073709551616", "18446744073709551616.0"},
        Round_Trip{"BelowInt64MinIsReal", "-9223372036854775809", "-9223372036854775808.0"},
        Round_Trip{"PointOne", "0.1", "0.1"}, Round_Trip{"Big", "1e300", "1e+300"},
        Round_Trip{"MinusZero", "-0.0", "-0.0"}, Round_Trip{"Denormal", "5e-324", "5e-324"},
        Round_Trip{"DoubleMax", "1.7976931348623157e308", "1.7976931348623157e+308"},
        Round_Trip{"WholeRealStaysReal", "100e-2", "1.0"},
        Round_Trip{"ExponentUpper", "1E2", "100.0"}, Round_Trip{"Small", "1e-7", "1e-07"},
        Round_Trip{"Underflow", "[1e-400,-1e-400]", "[0.0,-0.0]"},
        Round_Trip{"ManyDigits", "0.30000000000000004441", "0.30000000000000004"},
        Round_Trip{"DepthLimitArrays", nested(MAX_DEPTH), nested(MAX_DEPTH)},
        Round_Trip{"DepthLimitObjects", nested(MAX_DEPTH - 1, "{\"k\":", "}", "[]"),
                   nested(MAX_DEPTH - 1, "{\"k\":", "}", "[]")}),
    [](const testing::TestParamInfo<Round_Trip>& info) { return std::string(info.param.name); });

// Numbers keep their exact value and kind, signed zero included.
TEST(Json_Numbers, ExactValues) {
  Value v;
  ASSERT_TRUE(
      read("[-9223372036854775808,18446744073709551615,9223372036854775807,0.1,-0.0,"
           "5e-324,1e300,2.5]",
           v));
  const Array& a = v.get_array();
  // The uint64 kind is used only above the int64 range: int64 max still reads as a signed integer.
  EXPECT_EQ(a[0].get_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(a[0].is_uint64());
  EXPECT_TRUE(a[1].is_uint64());
  EXPECT_EQ(a[1].get_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(a[2].is_uint64());
  EXPECT_EQ(a[2].get_int64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(a[3].get_real(), 0.1);
  EXPECT_EQ(a[4].type(), real_type);
  EXPECT_TRUE(std::signbit(a[4].get_real()));
  EXPECT_EQ(a[5].get_real(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(a[6].get_real(), 1e300);
  EXPECT_EQ(a[7].get_real(), 2.5);
}

// Every double written reads back bit for bit (shortest text, still a real).
TEST(Json_Numbers, RealsRoundTripBitExact) {
  const double cases[] = {0.1,
                          1.0 / 3,
                          2.0 / 3,
                          1e23,
                          9007199254740993.0,
                          123456789012345678.0,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::epsilon(),
                          -1.5e-300,
                          4.35,
                          0.0};
  // memcmp compares bits, so even the sign of a zero must survive the write and read.
  for (double d : cases) {
    std::string text = write(Value(d));
    Value back;
    ASSERT_TRUE(read(text, back)) << text;
    ASSERT_EQ(back.type(), real_type) << text;
    double r = back.get_real();
    EXPECT_EQ(memcmp(&r, &d, sizeof d), 0) << text;
  }
  // NaN and infinity have no JSON form and are written as null.
  EXPECT_EQ(write(Value(std::nan(""))), "null");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
}

// A uint64 that fits int64 is stored as an ordinary integer and equals Value(5). 2^63 keeps the
// uint64 kind and differs from the int64 minimum, even though both have the same bit pattern.
TEST(Json_Numbers, UnsignedKindDependsOnValue) {
  EXPECT_FALSE(Value(uint64_t(5)).is_uint64());
  EXPECT_EQ(Value(uint64_t(5)), Value(5));
  EXPECT_TRUE(Value(uint64_t(1) << 63).is_uint64());
  EXPECT_NE(Value(uint64_t(1) << 63), Value(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(write(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

struct Malformed {
  const char* name;
  std::string text;
  int line;
  int column;
  const char* reason;  // part of the error text
};

class Json_Malformed : public testing::TestWithParam<Malformed> {};

// Each malformed text is rejected with "parse error at line L, column C
// (byte B): reason"; the target value is left as it was.
TEST_P(Json_Malformed, RejectedWithPositionAndReason) {
  const Malformed& c = GetParam();
  // The target starts as a sentinel so that a failed read can be shown to leave it unchanged.
  Value v("untouched");
  std::string error;
  EXPECT_FALSE(read(c.text, v, &error));
  EXPECT_EQ(v, Value("untouched"));
  std::string where =
      "parse error at line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
  // The error text must begin with the position prefix; only the reason fragment is searched for
  // after it.
  EXPECT_EQ(error.compare(0, where.size(), where), 0) << error;
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  // read_or_throw must reject the same texts, by throwing runtime_error.
  EXPECT_THROW(read_or_throw(c.text), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Json_Malformed,
    testing::Values(
        Malformed{"Empty", "", 1, 1, "unexpected end of text"},
        Malformed{"OnlySpace", "  \n ", 2, 2, "unexpected end of text"},
        Malformed{"Truncated", "{\"a\":[1,\n", 2, 1, "unexpected end of text"},
        Malformed{"UnterminatedString", "[\"abc", 1, 6, "unexpected end of text"},
        Malformed{"TrailingCommaObject", R"({"a":1,})", 1, 8, "invalid object key"},
        Malformed{"TrailingCommaArray", "[1,2,]", 1, 6, "unallowed token"},
        Malformed{"MissingComma", "[1 2]", 1, 4, "expect ',' or ']'"},
        Malformed{"MissingColon", R"({"a" 1})", 1, 6, "separated by a colon"},
        Malformed{"NumberKey", "{1:2}", 1, 2, "invalid object key"},
        Malformed{"TrailingGarbage", "[1] [2]", 1, 5, "trailing garbage"},
        Malformed{"ExtraClose", "{\"a\":1}}", 1, 8, "trailing garbage"},
        Malformed{"BadLiteral", "{\n  \"a\": 1,\n  \"b\": tru\n}", 3, 11, "invalid string"},
        Malformed{"NaN", R"({"a":NaN})", 1, 6, "invalid char"},
        Malformed{"SingleQuotes", "'x'", 1, 1, "invalid char"},
        Malformed{"Comment", "// note\n1", 1, 1, "comment"},
        Malformed{"MinusAlone", "[-]", 1, 3, "after the minus sign"},
        Malformed{"NoFraction", "[1.]", 1, 4, "after the decimal point"},
        Malformed{"NoExponent", "[1e]", 1, 4, "after the exponent"},
        Malformed{"BadEscape", R"(["a\qb"])", 1, 5, "'\\' occurs before a character"},
        Malformed{"BadUnicodeEscape", R"(["\u12G4"])", 1, 7, "non-hex"},
        Malformed{"RawControlCharacter", "[\"a\x01\"]", 1, 4, "invalid character inside string"},
        Malformed{"InvalidUtf8", "[\"\xff\"]", 1, 4, "invalid bytes in UTF8"},
        Malformed{"TruncatedUtf8", "[\"\xe2\x82\"]", 1, 6, "invalid bytes in UTF8"},
        Malformed{"NumberTooLarge", "[0, 1e400]", 1, 5, "number out of range '1e400'"},
        Malformed{"NumberTooLargeAtEnd", "-1e999", 1, 1, "number out of range"},
        Malformed{"TooDeep", nested(MAX_DEPTH + 1), 1, MAX_DEPTH + 1, "nesting deeper than 127"},
        Malformed{"TooDeepObjects", "\n" + nested(MAX_DEPTH + 1, "{\"k\":", "}", "1"), 2,
                  MAX_DEPTH * 5 + 1, "nesting deeper than 127"}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// A value built in code deeper than the limit does not write; out stays as it was.
TEST(Json_Write, TooDeepFailsAndLeavesOutput) {
  Value v = Array();
  // The empty array counts as one level, so MAX_DEPTH wraps give MAX_DEPTH + 1 levels. The writer
  // refuses this rather than produce text that the reader would reject.
  for (int i = 0; i < MAX_DEPTH; ++i) v = Array{v};
  std::string out = "prefix";
  EXPECT_FALSE(write(v, out));
  EXPECT_EQ(out, "prefix");
  // The overload that returns a string signals the same failure with an empty result.
  EXPECT_EQ(write(v), "");
}

// A document accepted at the input limit still writes when a store wraps it
// in the levels it may add; one level more is refused at input.
TEST(Json_Read, InputDepthLimitLeavesRoomForWrapping) {
  Value v;
  std::string error;
  // The fourth argument lowers the reader's depth limit. depth counts container levels: a scalar
  // has depth 0, and {"a":[]} has depth 2.
  ASSERT_TRUE(read(nested(MAX_INPUT_DEPTH), v, &error, MAX_INPUT_DEPTH)) << error;
  EXPECT_EQ(depth(v), MAX_INPUT_DEPTH);
  Value wrapped = v;
  // MAX_DEPTH - MAX_INPUT_DEPTH object wraps reach exactly the writer's limit, so the wrapped
  // value still writes.
  for (int i = 0; i < MAX_DEPTH - MAX_INPUT_DEPTH; ++i) wrapped = Object{{"k", wrapped}};
  EXPECT_EQ(depth(wrapped), MAX_DEPTH);
  EXPECT_FALSE(write(wrapped).empty());

  EXPECT_FALSE(read(nested(MAX_INPUT_DEPTH + 1), v, &error, MAX_INPUT_DEPTH));
  EXPECT_NE(error.find("nesting deeper than 96 levels"), std::string::npos) << error;
  // Out-of-range limits mean the reader's own.
  EXPECT_TRUE(read(nested(MAX_DEPTH), v, &error, 0)) << error;
  EXPECT_EQ(depth(Value(1)), 0);
  EXPECT_EQ(depth(Object{{"a", Array{}}}), 2);
}

// write(v, out) appends to out. write_formatted indents two spaces per level, puts each array
// element on its own line, keeps empty containers as {} and ends with a newline.
TEST(Json_Write, AppendsAndPrettyPrints) {
  Value v = Object{{"b", Array{1, "x"}}, {"a", Object()}};
  std::string out = "x=";
  ASSERT_TRUE(write(v, out));
  EXPECT_EQ(out, R"(x={"a":{},"b":[1,"x"]})");
  EXPECT_EQ(write_formatted(v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}\n");
}

}  // namespace
