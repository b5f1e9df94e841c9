// Object: sorted unique keys, map-like access.
#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace json_spirit;

namespace {

std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> out;
  for (auto& kv : o) out.push_back(kv.first);
  return out;
}

TEST(Json_Object, KeysStaySortedAndUnique) {
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};  // the later "b" wins
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.at("b"), Value(3));

  EXPECT_FALSE(o.insert({"a", 9}).second);  // insert never replaces
  EXPECT_EQ(o.at("a"), Value(2));
  o.set("a", "x");  // set does
  EXPECT_EQ(o.at("a"), Value("x"));
  o["c"];  // operator[] adds null
  EXPECT_TRUE(o.at("c").is_null());
  o.emplace("0", true);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"0", "a", "b", "c"}));
  EXPECT_EQ(o.erase("a"), 1u);
  EXPECT_EQ(o.erase("a"), 0u);
  EXPECT_EQ(o.count("a"), 0u);
  EXPECT_THROW(o.at("a"), std::out_of_range);
}

TEST(Json_Object, BulkBuildingLastWins) {
  Object o;
  for (int i = 0; i < 100; ++i) o.append_unsorted("k" + std::to_string(i % 40), i);
  o.finish();
  ASSERT_EQ(o.size(), 40u);
  for (int k = 0; k < 40; ++k)
    EXPECT_EQ(o.at("k" + std::to_string(k)), Value(80 + k < 100 ? 80 + k : 40 + k));
  std::vector<std::string> ks = keys_of(o);
  EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
}

// Objects of one kind repeat their keys in the same order and the parser
// reuses their sorting order: each object must still hold its own values,
// and another key set of the same size must not be mistaken for it.
TEST(Json_Object, RepeatedKeyOrdersKeepTheirValues) {
  const std::string keys[] = {"k", "j", "i", "h", "g", "f", "e", "d", "c", "b"};
  std::string text = "[";
  for (int obj = 0; obj < 20; ++obj) {
    text += obj ? ",{" : "{";
    for (int k = 0; k < 10; ++k) {
      // Every fifth object has "z" in place of "b"; every third repeats "k" last.
      std::string key = obj % 5 == 4 && k == 9 ? "z" : keys[k];
      if (obj % 3 == 2 && k == 9) key = "k";
      text += (k ? ",\"" : "\"") + key + "\":" + std::to_string(obj * 100 + k);
    }
    text += "}";
  }
  text += "]";
  Value v = read_or_throw(text);
  const Array& a = v.get_array();
  ASSERT_EQ(a.size(), 20u);
  for (int obj = 0; obj < 20; ++obj) {
    SCOPED_TRACE(obj);
    const Object& o = a[obj].get_obj();
    std::vector<std::string> ks = keys_of(o);
    EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
    bool dup_k = obj % 3 == 2;
    EXPECT_EQ(o.size(), dup_k ? 9u : 10u);
    EXPECT_EQ(o.at("k"), Value(obj * 100 + (dup_k ? 9 : 0)));
    EXPECT_EQ(o.at("c"), Value(obj * 100 + 8));
    if (!dup_k) {
      EXPECT_EQ(o.count("z"), obj % 5 == 4 ? 1u : 0u);
      EXPECT_EQ(o.count("b"), obj % 5 == 4 ? 0u : 1u);
    }
  }
}

TEST(Json_Object, EqualityIsDeep) {
  Value a = read_or_throw(R"({"x":[1,{"y":null}],"z":"s"})");
  Value b = read_or_throw(R"({"z":"s","x":[1,{"y":null}]})");
  EXPECT_EQ(a, b);
  b.get_obj()["x"].get_array()[1].get_obj()["y"] = 0;
  EXPECT_NE(a, b);
  Value c = a;  // deep copy
  c.get_obj()["z"] = "t";
  EXPECT_EQ(a.get_obj().at("z"), Value("s"));
}

}  // namespace
