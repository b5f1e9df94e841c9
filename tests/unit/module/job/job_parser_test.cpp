// Job definition parsing: the source and options parsers fed by the host's
// streaming reader, their results as the host takes them, and writing a
// result back out.
#include "host/framework/yajl_handler.h"
#include "json/read_write.h"
#include "module/job/parser.h"
#include "module/job_def/job_json_parser.h"
#include "module/velo/object_creator_impl_t.h"

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>

#include <functional>
#include <memory>
#include <string>

using cnware::Job_Options_Result;
using cnware::Job_Source_Result;
using json_spirit::Value;

namespace {

using Parser_Creator = corvanta::Object_Creator_T<corvanta::YAJL_Handler>;
using Source_Creator = Object_Creator_Impl_T<Parser_Creator, Job_Source_Parser<Job_Source_Result>>;
using Options_Creator = Object_Creator_Impl_T<Parser_Creator, Job_JSON_Parser<Job_Options_Result>>;

// Parses text into a value for comparisons by value, so spacing and key layout in the text do not
// matter. A read failure is recorded as a non-fatal test failure that names the text, and the
// caller still gets v back.
Value json(const std::string& text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

// Feeds text to a parser of the creator, as the agent does, and gives the
// parser's Job_Part_Parser side (the parser stays with the creator's
// deleter).
std::unique_ptr<corvanta::YAJL_Handler> parse(Parser_Creator& creator, const std::string& text,
                                              bool& ok) {
  // The creator may hand back no parser; the EXPECT records that, and the short-circuit below
  // keeps a null parser from being fed.
  std::unique_ptr<corvanta::YAJL_Handler> parser(creator.create());
  EXPECT_TRUE(parser);
  std::string error;
  // ok is true only when a parser exists and the whole text was fed without error. The error text
  // is dropped here; the refusal test checks it separately.
  ok = parser && corvanta::feed_yajl_handler(text, *parser, error);
  return parser;
}

// Runs the given write calls on a fresh yajl generator and returns the bytes it produced. A status
// other than ok counts as a test failure, but the buffer is still returned.
std::string generated(const std::function<yajl_gen_status(yajl_gen)>& generate) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  EXPECT_EQ(generate(g), yajl_gen_status_ok);
  const unsigned char* buf = nullptr;
  size_t len = 0;
  yajl_gen_get_buf(g, &buf, &len);
  // The buffer belongs to the generator, so it is copied into the string before yajl_gen_free
  // releases it.
  std::string out(reinterpret_cast<const char*>(buf), len);
  yajl_gen_free(g);
  return out;
}

}  // namespace

TEST(JobParsers, OptionsTextBecomesTheResultValue) {
  Options_Creator creator;
  const std::string text = R"({"channels": 4, "exclusion": ["a*"]})";
  bool ok = false;
  auto parser = parse(creator, text, ok);
  ASSERT_TRUE(ok);
  // parse() returns the YAJL_Handler side, and the same object must also be a Job_Part_Parser to
  // hand its result to the host.
  auto* part = dynamic_cast<corvanta::Job_Part_Parser*>(parser.get());
  ASSERT_TRUE(part);
  // An options parser yields options only, never a source.
  EXPECT_FALSE(part->job_source());
  corvanta::Job_Options_Ptr options = part->job_options();
  ASSERT_TRUE(options);
  auto* result = dynamic_cast<Job_Options_Result*>(options.get());
  ASSERT_TRUE(result);
  // The typed result and the host-facing json() must both hold the whole document.
  EXPECT_EQ(result->value(), json(text));
  EXPECT_EQ(options->json(), json(text));
  // Written back out, the text reads as the same value.
  EXPECT_EQ(json(generated([&](yajl_gen g) { return options->generate(g); })), json(text));
}

// Only string id and name members of the outermost object count. Non-string values and a
// non-object document give empty strings. With a duplicate key the later one wins, so "a" then "b"
// gives "b".
TEST(JobParsers, SourceIdAndNameComeFromTheTopLevelOnly) {
  struct Case {
    const char* text;
    const char* id;
    const char* name;
  } cases[] = {
      {R"({"id": "x", "name": "y", "entries": [{"id": "z", "name": "w", "type": "Tag"}]})", "x",
       "y"},
      // Inner objects come first: they still do not count.
      {R"({"entries": [{"id": "z", "name": "w"}], "meta": {"id": "m"}, "name": "y"})", "", "y"},
      {R"({"id": 5, "name": ["n"]})", "", ""},
      {R"(["id", "name"])", "", ""},
      {R"({"id": "a", "id": "b"})", "b", ""},
  };
  // A single creator serves every case; each parse() makes its own parser from it.
  Source_Creator creator;
  for (auto& c : cases) {
    bool ok = false;
    auto parser = parse(creator, c.text, ok);
    ASSERT_TRUE(ok) << c.text;
    corvanta::Job_Source_Ptr source =
        dynamic_cast<corvanta::Job_Part_Parser&>(*parser).job_source();
    ASSERT_TRUE(source) << c.text;
    EXPECT_EQ(source->id(), c.id) << c.text;
    EXPECT_EQ(source->name(), c.name) << c.text;
    auto* result = dynamic_cast<Job_Source_Result*>(source.get());
    ASSERT_TRUE(result);
    // The result keeps the entire document, including entries and meta, and not just the two
    // extracted members.
    EXPECT_EQ(result->value(), json(c.text)) << c.text;
    EXPECT_EQ(json(generated([&](yajl_gen g) { return source->generate(g); })), json(c.text));
  }
}

TEST(JobParsers, RefusedTextLeavesTheResultEmpty) {
  Source_Creator creator;
  // The texts are refused for three reasons: the first is cut off after a key, the second has data
  // after the object, and the third uses single quotes, which JSON does not allow.
  for (const char* text : {R"({"id": "x", "name": )", R"({"id": "x"} 7)", "{'id': 1}"}) {
    std::unique_ptr<corvanta::YAJL_Handler> parser(creator.create());
    std::string error;
    EXPECT_FALSE(corvanta::feed_yajl_handler(text, *parser, error)) << text;
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    auto* typed = dynamic_cast<Job_Source_Parser<Job_Source_Result>*>(parser.get());
    // A result object exists even after a refusal, but its value stays null.
    ASSERT_TRUE(typed && typed->result());
    EXPECT_TRUE(typed->result()->value().is_null()) << text;
  }
  // Called with null to check that the creator's release accepts having nothing to free.
  creator.destroy(nullptr);  // nothing to release
}
