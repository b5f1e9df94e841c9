// Merging one object into another: which side wins, nested objects, and
// values that are not objects.
#include "json/json_spirit.h"

#include <gtest/gtest.h>

using namespace json_spirit;

// Each case merges the same source into a fresh target. With no flags, source values replace
// target values whole. KEEP_EXISTING leaves keys the target already has untouched. RECURSIVE
// merges nested objects key by key, as "auth" shows. Keys only the source has, such as
// "rbd_cache", are added in every case.
TEST(Update_JSON, MergesMembersByFlags) {
  const char* target = R"({"mon_host":"10.0.0.1","auth":{"a":1,"b":2},"keep":true})";
  const char* source = R"({"mon_host":"10.0.0.9","auth":{"b":3,"c":4},"rbd_cache":"false"})";
  const struct {
    int flags;
    const char* result;
  } cases[] = {
      {0, R"({"mon_host":"10.0.0.9","auth":{"b":3,"c":4},"keep":true,"rbd_cache":"false"})"},
      {UPDATE_JSON_KEEP_EXISTING,
       R"({"mon_host":"10.0.0.1","auth":{"a":1,"b":2},"keep":true,"rbd_cache":"false"})"},
      {UPDATE_JSON_RECURSIVE,
       R"({"mon_host":"10.0.0.9","auth":{"a":1,"b":3,"c":4},"keep":true,"rbd_cache":"false"})"},
      {UPDATE_JSON_RECURSIVE | UPDATE_JSON_KEEP_EXISTING,
       R"({"mon_host":"10.0.0.1","auth":{"a":1,"b":2,"c":4},"keep":true,"rbd_cache":"false"})"},
  };
  for (auto& c : cases) {
    // The target is parsed again on each pass, so one case's merge cannot carry into the next.
    Value t = read_or_throw(target);
    const Value s = read_or_throw(source);
    EXPECT_TRUE(update_json(t, s, c.flags));
    EXPECT_EQ(t, read_or_throw(c.result)) << c.flags;
    // The source is const and must still equal its parsed text afterwards, so the merge is
    // expected to only read it.
    EXPECT_EQ(s, read_or_throw(source));
  }
}

TEST(Update_JSON, OnlyObjectsMerge) {
  Value t = read_or_throw(R"({"a":1})");
  // The merge returns false when either side is not an object, and both sides are expected to stay
  // as they were.
  EXPECT_FALSE(update_json(t, Value(Array{1}), 0));
  Value scalar(5);
  EXPECT_FALSE(update_json(scalar, read_or_throw(R"({"a":1})"), 0));
  EXPECT_EQ(scalar, Value(5));
  EXPECT_EQ(t, read_or_throw(R"({"a":1})"));
  // A key whose values differ in kind is replaced, not merged, even when
  // recursive.
  Value u = read_or_throw(R"({"a":{"x":1}})");
  EXPECT_TRUE(update_json(u, read_or_throw(R"({"a":[1]})"), UPDATE_JSON_RECURSIVE));
  EXPECT_EQ(u, read_or_throw(R"({"a":[1]})"));
  // Source and target are the same Object here, so the merge reads from the object it writes to.
  EXPECT_TRUE(update_json(u.get_obj(), u.get_obj(), 0));  // itself: unchanged
  EXPECT_EQ(u, read_or_throw(R"({"a":[1]})"));
}
