/*
 * Exercises the JSON binding helpers on small records: User has one member of each kind, with
 * nested Role and Owner records. Loading runs a body of extract_or_throw calls inside CNWARE_LOAD,
 * which turns a thrown error into a false result and an error line that puts the error text after
 * the record's own message. Dumping goes through insert, with skip_empty and skip_if leaving keys
 * out. Further tests cover pointer targets, the JSON Pointer extractor with chroot, the object and
 * array builders, and the range filters over arrays.
 */
#include "module/json_binding/json_binding.h"

#include "host/log_capture.h"

#include <gtest/gtest.h>

using namespace json_spirit;
using cnware::dump_items;
using cnware::trans_array_to_throw;

namespace {

enum class Color : int { RED = 1, GREEN = 2 };

struct Role {
  std::string name;
  int level = 0;

  // Both keys are required: a missing "level" throws inside the body, so the record logs "Failed
  // to load role, details: ..." and returns false.
  bool operator<<(const Object& obj) {
    return CNWARE_LOAD("Failed to load role, details: %s.\n",
                       [&] { extract_or_throw(obj)("level", level)("name", name); });
  }
  void operator>>(Object& obj) const { insert(obj)("level", level)("name", name); }
};

struct Owner {
  std::string id;
  bool operator<<(const Object& obj) {
    return CNWARE_LOAD("Failed to load owner, details: %s.\n",
                       [&] { extract_or_throw(obj)("id", id); });
  }
  void operator>>(Object& obj) const { insert(obj)("id", id); }
};

// A record using every binding form.
struct User {
  std::string id;
  std::string nick;
  unsigned short port = 0;
  int64_t quota = -1;
  uint64_t bytes = 0;
  double ratio = 0;
  bool active = false;
  Color color = Color::RED;
  json_spirit::Secure_String pwd;
  std::vector<Role> roles;
  std::vector<std::string> tags;
  Owner owner;
  std::optional<Owner> deputy;

  // Only "id" is required; every other key may be missing or hold another kind, and then its
  // member keeps its value. Lists and nested objects are first taken as pointers, which stay null
  // when the key is absent, and are loaded afterwards.
  bool operator<<(const Object& obj) {
    return CNWARE_LOAD("Failed to load user, details: %s.\n", [&] {
      const Array* roles_p = nullptr;
      const Array* tags_p = nullptr;
      const Object* owner_p = nullptr;
      const Object* deputy_p = nullptr;
      extract_or_throw(obj)("active", active, FG_NOTHROW)("bytes", bytes, FG_NOTHROW)(
          "color", color, FG_NOTHROW)("deputy", deputy_p, FG_NOTHROW)("id", id)(
          "nick", nick, FG_NOTHROW)("owner", owner_p, FG_NOTHROW)("port", port, FG_NOTHROW)(
          "pwd", pwd, FG_NOTHROW)("quota", quota, FG_NOTHROW)("ratio", ratio, FG_NOTHROW)(
          "roles", roles_p, FG_NOTHROW)("tags", tags_p, FG_NOTHROW);
      // An object element that fails to load makes this throw "Failed to load elem content from
      // JSON", which fails the whole user; non-object elements are skipped and loaded elements are
      // appended after existing ones.
      if (roles_p) trans_array_to_throw(roles, *roles_p);
      if (tags_p) trans_array_to_throw(tags, *tags_p);
      // The result is not checked, so a bad owner logs its own error while the user load still
      // succeeds, as the load table expects.
      cnware::load_nested(owner, owner_p);
      // A null pointer leaves the deputy empty and counts as success; a deputy object that fails
      // to load returns false, and the throw then fails the user.
      if (!cnware::load_optional(deputy, deputy_p)) throw std::runtime_error("deputy failed");
    });
  }
  // An empty nick, empty lists and an empty password are left out, and the deputy is written only
  // when set; keys of obj that are not written keep their old values.
  void operator>>(Object& obj) const {
    insert(obj)("active", active)("bytes", bytes)("color", color)("id", id)(
        "nick", nick | skip_empty)("port", port)("quota", quota)("ratio", ratio)(
        "roles", roles | skip_empty)("tags", tags | skip_empty)("owner", owner)(
        "pwd", pwd | skip_if(pwd.empty()));
    if (deputy) insert(obj)("deputy", *deputy);
  }
};

Object parse(const std::string& text) {
  return read_or_throw(text).get_obj();
}

}  // namespace

// A case with an empty expect_log must leave the capture entirely empty, not just free of error
// lines.
TEST(Binding, LoadTable) {
  struct Case {
    const char* json;
    bool ok;
    const char* expect_log;  // substring of the failure log, or ""
  };
  const Case cases[] = {
      {R"({"id":"u1"})", true, ""},
      // optional string key holding a number: member stays empty, load succeeds
      {R"({"id":"u1","nick":5})", true, ""},
      // required key of another kind fails with the record's message
      {R"({"id":5})", false, "Failed to load user, details: key 'id' holds integer, not string.\n"},
      {R"({})", false, "Failed to load user, details: key 'id' not found.\n"},
      // list element missing a required key: element message, then the record's
      {R"({"id":"u","roles":[{"name":"a"}]})", false,
       "Failed to load user, details: Failed to load elem content from JSON.\n"},
      // optional nested record that fails makes the outer load fail
      {R"({"id":"u","deputy":{}})", false, "Failed to load owner"},
      // required nested record failure does not change the outer result
      {R"({"id":"u","owner":{"x":1}})", true, "Failed to load owner"},
  };
  // A fresh capture and User per case keep each case's log and members separate.
  for (auto& c : cases) {
    corvanta::Log_Capture cap;
    User u;
    EXPECT_EQ(u << parse(c.json), c.ok) << c.json;
    if (*c.expect_log) {
      EXPECT_TRUE(cap.contains(c.expect_log, LM_ERROR)) << c.json << "\n" << cap.all();
    } else {
      EXPECT_EQ(cap.all(), "") << c.json;
    }
  }
}

// A role missing "level" logs exactly two lines: the role's message first, then the user's.
TEST(Binding, ElementFailureLogsElementThenRecord) {
  corvanta::Log_Capture cap;
  User u;
  EXPECT_FALSE(u << parse(R"({"id":"u","roles":[{"name":"a"}]})"));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("Failed to load role, details: key 'level' not found."),
            std::string::npos);
  EXPECT_NE(lines[1].text.find("Failed to load user"), std::string::npos);
}

// The preset role shows that loading appends. 70000 becomes 70000 & 0xffff = 4464, an out-of-range
// color 7 is kept, an integer is accepted for a double, and non-object roles and non-string tags
// are dropped.
TEST(Binding, ConversionsAndLists) {
  User u;
  u.roles.push_back({"old", 0});
  ASSERT_TRUE(u << parse(R"({"id":"u","port":70000,"quota":-5,"bytes":18446744073709551615,
      "ratio":2,"active":true,"color":7,"roles":[1,{"name":"r","level":3},"x"],
      "tags":["a",2,"b"],"pwd":"secret"})"));
  EXPECT_EQ(u.port, 70000 & 0xffff);  // keeps the low 16 bits
  EXPECT_EQ(u.quota, -5);
  EXPECT_EQ(u.bytes, UINT64_MAX);
  EXPECT_EQ(u.ratio, 2.0);                  // an integer is accepted for a real
  EXPECT_EQ(static_cast<int>(u.color), 7);  // stored as read, unchecked
  ASSERT_EQ(u.roles.size(), 2u);            // appended after what was there; non-objects skipped
  EXPECT_EQ(u.roles[0].name, "old");
  EXPECT_EQ(u.roles[1].level, 3);
  EXPECT_EQ(u.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u.pwd.view(), "secret");
  EXPECT_FALSE(u.deputy.has_value());
}

// The prefilled keys show that "nick", being empty and skipped, keeps its stale value and "other"
// is untouched. UINT64_MAX is written as a uint64 value so it survives the round trip.
TEST(Binding, DumpRulesAndRoundTrip) {
  User u;
  u.id = "u";
  u.bytes = UINT64_MAX;
  u.color = Color::GREEN;
  Object obj;
  obj.set("nick", Value("stale"));
  obj.set("other", Value(1));
  u >> obj;
  // empty optional list and string left out; an existing key replaced only when written
  EXPECT_EQ(obj.count("roles"), 0u);
  EXPECT_EQ(obj.count("pwd"), 0u);
  EXPECT_EQ(obj.at("nick").get_str(), "stale");
  EXPECT_EQ(obj.at("other").get_int(), 1);
  EXPECT_EQ(obj.at("color").get_int(), 2);
  EXPECT_TRUE(obj.at("bytes").is_uint64());
  EXPECT_EQ(obj.at("owner").type(), obj_type);

  u.roles = {{"a", 1}, {"b", 2}};
  u.deputy = Owner{"d"};
  Object out;
  u >> out;
  User back;
  ASSERT_TRUE(back << parse(write(Value(out))));
  EXPECT_EQ(back.roles.size(), 2u);
  EXPECT_EQ(back.roles[1].name, "b");
  ASSERT_TRUE(back.deputy.has_value());
  EXPECT_EQ(back.deputy->id, "d");
  EXPECT_EQ(back.bytes, UINT64_MAX);
}

// Pointer targets point into obj without copying, so they are valid only while obj lives; a key
// that is missing sets its pointer to null.
TEST(Binding, PointerMembers) {
  Object obj = parse(R"({"s":"x","o":{"a":1},"a":[1],"n":1})");
  const std::string* s = nullptr;
  const char* c = nullptr;
  const Object* o = nullptr;
  const Array* a = nullptr;
  const Value* v = nullptr;
  // The pointer starts non-null so the test can tell that a missing key resets it to nullptr.
  const std::string* missing = reinterpret_cast<const std::string*>(1);
  extract(obj)("s", s)("s", c)("o", o)("a", a)("n", v)("zz", missing);
  ASSERT_TRUE(s && c && o && a && v);
  EXPECT_EQ(s, &obj.at("s").get_str());  // no copy
  EXPECT_STREQ(c, "x");
  EXPECT_EQ(missing, nullptr);
  // The throwing extractor rejects a number where a string pointer is asked for.
  EXPECT_THROW(extract_or_throw(obj)("n", s), std::exception);
}

// Later lookups into the same target overwrite earlier ones. chroot calls stack into root_path,
// which prefixes every later path.
TEST(Binding, JsonPointerExtractor) {
  Object doc = parse(R"({"taskId":"a","data":{"taskId":"b","list":[{"k":"v"}]}})");
  std::string id;
  pextract(doc)("/taskId", id)("/data/taskId", id);
  EXPECT_EQ(id, "b");  // the second wins when both are present

  std::string k;
  auto p = pextract_or_throw(doc);
  p.chroot("/data").chroot("/list/0")("/k", k);
  EXPECT_EQ(k, "v");
  EXPECT_EQ(p.root_path(), "/data/list/0");

  // a failed chroot breaks the extractor: non-throwing lookups leave the target alone
  std::string t = "untouched";
  auto q = pextract(doc);
  q.chroot("/nope")("/taskId", t);
  EXPECT_TRUE(q.broken());
  EXPECT_EQ(t, "untouched");
  try {
    // With the chroot failed there is no root, so the message names only the path that was looked
    // up.
    q("/taskId", t, FG_THROW);
    FAIL() << "expected a throw";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "JSON Pointer path '/taskId' not exist in JSON!");
  }
  auto r = pextract_or_throw(doc);
  r.chroot("/data");
  EXPECT_THROW(r("/missing", t), std::domain_error);
  try {
    r("/missing", t);
  } catch (const std::domain_error& e) {
    // A throwing extractor's message gives the full path, including the chroot prefix.
    EXPECT_STREQ(e.what(), "JSON Pointer path '/data/missing' not exist in JSON!");
  }
  q.chroot("/data");  // a good chroot clears the broken state
  EXPECT_FALSE(q.broken());
}

// to_object turns a non-object value into an empty object but keeps an existing object,
// to_new_object always empties it, and to_array and params_to_object replace the value. The
// get_obj and get_str filters yield only the elements of that kind.
TEST(Binding, BuildersAndFilters) {
  Value v = Object_Maker()("a", 1)("b", "x")("c", Array_Maker()(1)("y").take());
  EXPECT_EQ(write(v), R"({"a":1,"b":"x","c":[1,"y"]})");
  std::vector<std::string> names{"p", "q"};
  EXPECT_EQ(write(Value(Array_Maker(names).take())), R"(["p","q"])");

  Value x(5);
  to_object(x)["k"] = Value(1);
  EXPECT_EQ(write(x), R"({"k":1})");
  to_object(x)["j"] = Value(2);  // an object stays
  EXPECT_EQ(x.get_obj().size(), 2u);
  to_new_object(x);
  EXPECT_TRUE(x.get_obj().empty());
  to_array(x).push_back(Value(1));
  EXPECT_EQ(write(x), "[1]");
  params_to_object(x, "ids", Array{Value("a")});
  EXPECT_EQ(write(x), R"({"ids":["a"]})");

  Array mixed = read_or_throw(R"([1,{"a":1},"s",{"b":2},null,"t"])").get_array();
  int objs = 0;
  for (auto& o : mixed | get_obj) objs += static_cast<int>(o.size());
  EXPECT_EQ(objs, 2);
  std::vector<std::string> strs{"z"};
  push_back(strs, mixed | get_str, 2);
  EXPECT_EQ(strs, (std::vector<std::string>{"z", "s", "t"}));
}
