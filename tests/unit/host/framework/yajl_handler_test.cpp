// Streaming JSON: feed_yajl_handler drives handlers event by event, JSON_Parser
// builds the same value as the reader (numbers, keys, nesting limit) and
// tells depth and key, refusals carry the reader's positions, and
// yajl_gen_value writes a value inside a larger document.
#include "host/framework/yajl_handler.h"

#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace corvanta;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

// The value feed_yajl_handler builds with a JSON_Parser, or the error.
bool parse(const std::string& text, Value& out, std::string& error) {
  JSON_Parser parser;
  parser.result(out);
  return feed_yajl_handler(text, parser, error);
}

}  // namespace

// Every text gives exactly the value (and number kinds) the reader gives.
TEST(JSON_Parser, BuildsWhatTheReaderReads) {
  const std::vector<std::string> texts = {
      R"({"channels": 4, "exclusion": ["a*"]})",
      R"({"b":1,"a":{"z":[1,2,{"y":null}],"x":true},"c":false})",
      R"({"k":"first","k":"second","o":{"k":1,"k":2}})",
      R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \/")",
      R"({"a\"b\n\u00e9":[]})",
      "-9223372036854775808",
      "[9223372036854775807, 9223372036854775808, 18446744073709551615, 18446744073709551616]",
      "[0.1, -0.0, 1e-400, 1.7976931348623157e308, 5e-324, 12345678901234567890123]",
      "[[], {}, [[]], {\"e\":{}}]",
      "  true  ",
      "null",
      nested(json_spirit::MAX_INPUT_DEPTH),
  };
  for (const std::string& text : texts) {
    Value expected, got("untouched");
    std::string error;
    ASSERT_TRUE(json_spirit::read(text, expected, &error, json_spirit::MAX_INPUT_DEPTH)) << text;
    ASSERT_TRUE(parse(text, got, error)) << text << ": " << error;
    EXPECT_EQ(got, expected) << text;
    // Same text back: integers stayed integers of the same sign, reals reals.
    EXPECT_EQ(json_spirit::write(got), json_spirit::write(expected)) << text;
  }
  Value big;
  std::string error;
  ASSERT_TRUE(parse("[9223372036854775808, -1]", big, error));
  EXPECT_TRUE(big.get_array()[0].is_uint64());
  EXPECT_EQ(big.get_array()[0].get_uint64(), 9223372036854775808ULL);
  EXPECT_EQ(big.get_array()[1].get_int64(), -1);
}

// Malformed and too deep texts fail with the reader's own message (line,
// column, reason) and leave the target as it was.
TEST(JSON_Parser, RefusesWhatTheReaderRefusesWithItsMessage) {
  const std::vector<std::string> texts = {
      "",
      "{\"a\":[1,\n",
      R"({"a":1,})",
      "[1 2]",
      "{\n  \"a\": 1,\n  \"b\": tru\n}",
      R"({"a":NaN})",
      "// note\n1",
      "[\"\xff\"]",
      "[0, 1e400]",
      "-1e999",
      "[1] [2]",
      nested(json_spirit::MAX_INPUT_DEPTH + 1),
      "{\"k\":" + nested(json_spirit::MAX_INPUT_DEPTH) + "}",
  };
  for (const std::string& text : texts) {
    Value v("untouched");
    std::string expected, error;
    ASSERT_FALSE(json_spirit::read(text, v, &expected, json_spirit::MAX_INPUT_DEPTH)) << text;
    EXPECT_FALSE(parse(text, v, error)) << text;
    EXPECT_EQ(error, expected) << text;
    EXPECT_EQ(v, Value("untouched")) << text;
  }
  std::string error;
  Value v;
  EXPECT_FALSE(parse(nested(json_spirit::MAX_INPUT_DEPTH + 1), v, error));
  EXPECT_NE(error.find("column 97 (byte 96): nesting deeper than 96 levels"), std::string::npos)
      << error;
}

namespace {

// Records, for every string, the depth and key the parser tells, and keeps
// the top-level "id" and "name" as a job source parser does.
class Source_Recorder : public JSON_Parser {
 public:
  struct Seen {
    int levels;
    std::string key, text;
  };
  bool handle_string_i(std::string_view text) override {
    seen.push_back({levels(), key(), std::string(text)});
    if (levels() == 1 && key() == "id") id = std::string(text);
    if (levels() == 1 && key() == "name") name = std::string(text);
    return JSON_Parser::handle_string_i(text);
  }
  std::vector<Seen> seen;
  std::string id, name;
};

}  // namespace

TEST(JSON_Parser, TellsDepthAndKeyAtEachEvent) {
  const std::string text = R"({
    "entries": [{"id": "vm-1", "name": "web", "disks": {"id": "d"}}, "loose"],
    "id": "src-7",
    "tags": {"name": "inner"},
    "name": "source seven"
  })";
  Value v;
  Source_Recorder r;
  r.result(v);
  std::string error;
  ASSERT_TRUE(feed_yajl_handler(text, r, error)) << error;
  EXPECT_EQ(r.id, "src-7");
  EXPECT_EQ(r.name, "source seven");
  std::vector<std::tuple<int, std::string, std::string>> seen;
  for (auto& s : r.seen) seen.emplace_back(s.levels, s.key, s.text);
  std::vector<std::tuple<int, std::string, std::string>> expected = {
      {3, "id", "vm-1"},          {3, "name", "web"}, {4, "id", "d"},
      {2, "", "loose"},           {1, "id", "src-7"}, {2, "name", "inner"},
      {1, "name", "source seven"}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(r.done());
  EXPECT_EQ(r.levels(), 0);
  EXPECT_EQ(v, json_spirit::read_or_throw(text));
}

namespace {

// A parser creator service, as a job type's svc.conf would load.
class Options_Parser_Creator : public Object_Creator_T<YAJL_Handler> {
 public:
  YAJL_Handler* create() override {
    auto* p = new (std::nothrow) JSON_Parser;
    if (!p) errno = ENOMEM;
    return p;
  }
  void destroy(YAJL_Handler* p) override { delete p; }
};

// Stops at a chosen string, with or without a reason; counts what it saw.
class Stopper : public YAJL_Handler {
 public:
  Stopper(std::string at, std::string why) : at_(std::move(at)), why_(std::move(why)) {}
  bool handle_string_i(std::string_view s) override {
    ++events;
    if (s != at_) return true;
    return why_.empty() ? false : stop(why_);
  }
  bool handle_number_i(std::string_view s) override {
    ++events;
    return s != at_ || stop(why_);
  }
  bool handle_start_map_i() override { return ++events, true; }
  bool handle_end_map_i() override { return ++events, true; }
  int events = 0;

 private:
  std::string at_, why_;
};

// Takes integer and double events from the base's number splitting.
class Number_Kinds : public YAJL_Handler {
 public:
  bool handle_integer_i(long long v) override {
    seen.push_back("i" + std::to_string(v));
    return true;
  }
  bool handle_double_i(double v) override {
    seen.push_back("d" + json_spirit::write(Value(v)));
    return true;
  }
  std::vector<std::string> seen;
};

}  // namespace

TEST(JSON_Parser, ACreatedParserYieldsTheOptionsValue) {
  Options_Parser_Creator creator;
  Object_Creator_T<YAJL_Handler>& service = creator;
  ASSERT_EQ(service.init(0, nullptr), 0);
  YAJL_Handler* handler = service.create();
  ASSERT_NE(handler, nullptr);
  Value options;
  static_cast<JSON_Parser*>(handler)->result(options);
  std::string error;
  ASSERT_TRUE(feed_yajl_handler(R"({"channels": 4, "exclusion": ["a*"]})", *handler, error));
  EXPECT_EQ(options, Value(Object{{"channels", 4}, {"exclusion", Array{"a*"}}}));
  service.destroy(handler);
  EXPECT_EQ(service.fini(), 0);
}

// A handler that refuses an event stops the parse there: nothing after it is
// delivered, and the error points at the refused token with its reason.
TEST(YAJL_Handler, ARefusedEventStopsAtItsToken) {
  struct Case {
    std::string text, at, why, expected;
    int events;
  } cases[] = {
      {"{\"a\": \"x\",\n \"b\": \"halt\", \"c\": \"y\"}", "halt", "no halting",
       "parse error at line 2, column 7 (byte 17): no halting", 3},
      {R"({"a": "x", "b": "ha\"lt"})", "ha\"lt", "",
       "parse error at line 1, column 17 (byte 16): stopped by the parser", 3},
      {"{\"n\": 17}", "17", "odd number", "parse error at line 1, column 7 (byte 6): odd number",
       2},
      {"  42  ", "42", "no answers", "parse error at line 1, column 3 (byte 2): no answers", 1},
      {"42", "42", "buffered", "parse error at line 1, column 1 (byte 0): buffered", 1},
  };
  for (const Case& c : cases) {
    Stopper s(c.at, c.why);
    std::string error;
    EXPECT_FALSE(feed_yajl_handler(c.text, s, error)) << c.text;
    EXPECT_EQ(error, c.expected) << c.text;
    EXPECT_EQ(s.events, c.events) << c.text;
  }
  // A stale reason from an earlier parse does not leak into the next one.
  Stopper s("halt", "first");
  std::string error;
  EXPECT_FALSE(feed_yajl_handler(R"(["halt"])", s, error));
  EXPECT_TRUE(feed_yajl_handler(R"(["go"])", s, error));
  EXPECT_TRUE(s.reason().empty());
}

TEST(YAJL_Handler, NumbersSplitIntoIntegersAndDoubles) {
  Number_Kinds h;
  std::string error;
  ASSERT_TRUE(feed_yajl_handler(
      "[-9223372036854775808, 9223372036854775807, 9223372036854775808, 1.5, 2e0, -0]", h, error))
      << error;
  std::vector<std::string> expected = {"i-9223372036854775808",
                                       "i9223372036854775807",
                                       "d9223372036854775808.0",
                                       "d1.5",
                                       "d2.0",
                                       "i0"};
  EXPECT_EQ(h.seen, expected);
  Number_Kinds out_of_range;
  EXPECT_FALSE(feed_yajl_handler("[1e400]", out_of_range, error));
  EXPECT_EQ(error, "parse error at line 1, column 2 (byte 1): number out of range '1e400'");
}

// The nesting limit holds before the handler sees the level too many.
TEST(YAJL_Handler, NestingBeyondTheLimitNeverReachesTheHandler) {
  class Depth : public YAJL_Handler {
   public:
    bool handle_start_array_i() override {
      deepest = std::max(deepest, ++open);
      return true;
    }
    bool handle_end_array_i() override { return --open, true; }
    int open = 0, deepest = 0;
  } h;
  std::string error;
  EXPECT_TRUE(feed_yajl_handler(nested(10), h, error, 10)) << error;
  EXPECT_FALSE(feed_yajl_handler(nested(11), h, error, 10));
  EXPECT_EQ(h.deepest, 10);
  EXPECT_NE(error.find("nesting deeper than 10 levels"), std::string::npos) << error;
  h.deepest = h.open = 0;
  EXPECT_FALSE(feed_yajl_handler(nested(json_spirit::MAX_INPUT_DEPTH + 1), h, error));
  EXPECT_EQ(h.deepest, json_spirit::MAX_INPUT_DEPTH);
}

namespace {
struct Gen {
  yajl_gen g = yajl_gen_alloc(nullptr);
  ~Gen() { yajl_gen_free(g); }
  std::string text() {
    const unsigned char* buf;
    size_t len;
    yajl_gen_get_buf(g, &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
  }
};
}  // namespace

// A value written in the middle of a document reads back the same; secure
// strings go out as plain text; a value where a key is due is refused.
TEST(YAJL_Gen_Value, WritesAValueInsideADocument) {
  Value src = json_spirit::read_or_throw(
      R"({"id":"s","entries":[{"n":18446744073709551615},[],{},-0.5,null,true]})");
  src.get_obj().set("key", json_spirit::Secure_String("k3y"));
  Gen gen;
  ASSERT_EQ(yajl_gen_map_open(gen.g), yajl_gen_status_ok);
  ASSERT_EQ(yajl_gen_string(gen.g, reinterpret_cast<const unsigned char*>("src"), 3),
            yajl_gen_status_ok);
  ASSERT_EQ(yajl_gen_value(gen.g, src), yajl_gen_status_ok);
  EXPECT_NE(yajl_gen_value(gen.g, Value(Object{{"a", 1}})), yajl_gen_status_ok);  // key due
  ASSERT_EQ(yajl_gen_string(gen.g, reinterpret_cast<const unsigned char*>("n"), 1),
            yajl_gen_status_ok);
  ASSERT_EQ(yajl_gen_value(gen.g, Value(7)), yajl_gen_status_ok);
  ASSERT_EQ(yajl_gen_map_close(gen.g), yajl_gen_status_ok);

  Value back = json_spirit::read_or_throw(gen.text());
  Value plain = src;
  plain.get_obj().set("key", "k3y");
  EXPECT_EQ(back, Value(Object{{"src", plain}, {"n", 7}}));
}

TEST(YAJL_Gen_Value, RefusesNestingPastTheGeneratorsLimit) {
  Value deep = Array();
  for (int i = 1; i < json_spirit::MAX_DEPTH; ++i) deep = Array{deep};
  Gen ok;
  EXPECT_EQ(yajl_gen_value(ok.g, deep), yajl_gen_status_ok);
  Gen too_deep;
  ASSERT_EQ(yajl_gen_array_open(too_deep.g), yajl_gen_status_ok);
  Value deeper = Array{deep};
  EXPECT_EQ(yajl_gen_value(too_deep.g, deeper), yajl_max_depth_exceeded);
}
