// Typed lookups and JSON Pointer resolution.
#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

using namespace json_spirit;

namespace {

// Parses the fixture once, then copies the object and puts a Secure_String under "secret". Both
// statics live for the whole run, so the references and addresses that the tests compare stay
// valid.
const Object& doc() {
  static const Value v = read_or_throw(R"({
    "flag": true, "small": 42, "neg": -7, "big": 18446744073709551615,
    "ratio": 0.5, "name": "vm-01", "none": null,
    "cfg": {"cpu": 4}, "list": [1, "two"],
    "secret": "placeholder"
  })");
  static const Object o = [] {
    Object copy = v.get_obj();
    copy.set("secret", Secure_String("pa55"));
    return copy;
  }();
  return o;
}

// object_get: true and the target set when the key holds that kind,
// otherwise false with the target untouched. Each row: key, which target
// kinds accept it.
TEST(Json_Lookup, ObjectGetKinds) {
  // The rows show the matching rules. Integer members satisfy the integer targets and the double
  // target, but reals satisfy only the double. A secure string satisfies both the std::string and
  // the Secure_String targets. Null and absent keys satisfy none.
  struct Row {
    const char* key;
    bool as_bool, as_int, as_real, as_string, as_object, as_array;
  };
  const Row rows[] = {
      {"flag", true, false, false, false, false, false},
      {"small", false, true, true, false, false, false},
      {"big", false, true, true, false, false, false},
      {"ratio", false, false, true, false, false, false},
      {"name", false, false, false, true, false, false},
      {"secret", false, false, false, true, false, false},
      {"none", false, false, false, false, false, false},
      {"cfg", false, false, false, false, true, false},
      {"list", false, false, false, false, false, true},
      {"absent", false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // Each target starts as a sentinel that no fixture value equals, so a refused lookup can be
    // seen to leave it untouched.
    bool b = false;
    int i = -1;
    int64_t i64 = -1;
    uint64_t u64 = 1;
    double d = -1;
    std::string s = "keep";
    Secure_String ss("keep");
    Object o{{"keep", 1}};
    Array a{Value("keep")};
    EXPECT_EQ(object_get(doc(), r.key, b), r.as_bool);
    EXPECT_EQ(object_get(doc(), r.key, i), r.as_int);
    EXPECT_EQ(object_get(doc(), r.key, i64), r.as_int);
    EXPECT_EQ(object_get(doc(), r.key, u64), r.as_int);
    EXPECT_EQ(object_get(doc(), r.key, d), r.as_real);
    EXPECT_EQ(object_get(doc(), r.key, s), r.as_string);
    EXPECT_EQ(object_get(doc(), r.key, ss), r.as_string);
    EXPECT_EQ(object_get(doc(), r.key, o), r.as_object);
    EXPECT_EQ(object_get(doc(), r.key, a), r.as_array);
    // Only the int64, string and object targets are checked for being left untouched after a
    // refusal.
    if (!r.as_int) {
      EXPECT_EQ(i64, -1);
    }
    if (!r.as_string) {
      EXPECT_EQ(s, "keep");
    }
    if (!r.as_object) {
      EXPECT_EQ(o, (Object{{"keep", 1}}));
    }
  }
}

// Checks the converted values. int64 keeps -7, and uint64 holds the full maximum. The integer 42
// becomes 42.0 in a double. A secure string reads into a std::string as its plain text, and a
// plain string reads into a Secure_String.
TEST(Json_Lookup, ObjectGetValues) {
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::string s;
  Secure_String ss;
  ASSERT_TRUE(object_get(doc(), "neg", i64));
  EXPECT_EQ(i64, -7);
  ASSERT_TRUE(object_get(doc(), "big", u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(object_get(doc(), "small", d));
  EXPECT_EQ(d, 42.0);
  ASSERT_TRUE(object_get(doc(), "secret", s));
  EXPECT_EQ(s, "pa55");
  ASSERT_TRUE(object_get(doc(), "name", ss));
  EXPECT_EQ(ss.view(), "vm-01");
}

// Every or_throw accessor returns the stored value. get_real widens an integer, and get_text reads
// the secure string, which get_str refuses (see the error rows below).
TEST(Json_Lookup, OrThrowValues) {
  EXPECT_EQ(object_get_int_or_throw(doc(), "small"), 42);
  EXPECT_EQ(object_get_int64_or_throw(doc(), "neg"), -7);
  EXPECT_EQ(object_get_uint64_or_throw(doc(), "big"), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(object_get_bool_or_throw(doc(), "flag"));
  EXPECT_EQ(object_get_real_or_throw(doc(), "ratio"), 0.5);
  EXPECT_EQ(object_get_real_or_throw(doc(), "small"), 42.0);
  EXPECT_EQ(object_get_str_or_throw(doc(), "name"), "vm-01");
  EXPECT_EQ(object_get_text_or_throw(doc(), "secret"), "pa55");
  EXPECT_EQ(object_get_object_or_throw(doc(), "cfg").size(), 1u);
  EXPECT_EQ(object_get_array_or_throw(doc(), "list").size(), 2u);
  EXPECT_TRUE(object_get_value_or_throw(doc(), "none").is_null());
  // References point into the object.
  EXPECT_EQ(&object_get_str_or_throw(doc(), "name"), &doc().at("name").get_str());
}

// The error text names the key and the problem (it becomes a record's
// "details"), and never shows the value.
TEST(Json_Lookup, OrThrowErrors) {
  // Each row pairs a call that must throw with its exact message, which names the key, the kind
  // found and the kind wanted.
  struct Row {
    std::function<void()> call;
    const char* text;
  };
  const Row rows[] = {
      {[] { object_get_int_or_throw(doc(), "absent"); }, "key 'absent' not found"},
      {[] { object_get_int64_or_throw(doc(), "name"); }, "key 'name' holds string, not integer"},
      {[] { object_get_uint64_or_throw(doc(), "ratio"); }, "key 'ratio' holds real, not integer"},
      {[] { object_get_bool_or_throw(doc(), "none"); }, "key 'none' holds null, not boolean"},
      {[] { object_get_real_or_throw(doc(), "flag"); }, "key 'flag' holds boolean, not real"},
      {[] { object_get_str_or_throw(doc(), "secret"); },
       "key 'secret' holds secure string, not string"},
      {[] { object_get_text_or_throw(doc(), "small"); }, "key 'small' holds integer, not string"},
      {[] { object_get_object_or_throw(doc(), "list"); }, "key 'list' holds array, not object"},
      {[] { object_get_array_or_throw(doc(), "cfg"); }, "key 'cfg' holds object, not array"},
      {[] { object_get_value_or_throw(doc(), "absent"); }, "key 'absent' not found"},
  };
  for (const Row& r : rows) {
    try {
      r.call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "no error for: " << r.text;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), r.text);
      // Even the row that hits "secret" directly must keep the fixture's secret text out of the
      // message.
      EXPECT_EQ(std::string(e.what()).find("pa55"), std::string::npos);
    }
  }
}

// The pointer-returning lookups give the member's own address, or nullptr for an absent key or a
// kind mismatch. object_get_str counts only plain strings.
TEST(Json_Lookup, PointerFamily) {
  EXPECT_EQ(object_get_str(doc(), "name"), &doc().at("name").get_str());
  EXPECT_EQ(object_get_str(doc(), "secret"), nullptr);  // plain strings only
  EXPECT_EQ(object_get_str(doc(), "small"), nullptr);
  EXPECT_EQ(object_get_object(doc(), "cfg"), &doc().at("cfg").get_obj());
  EXPECT_EQ(object_get_object(doc(), "list"), nullptr);
  EXPECT_EQ(object_get_array(doc(), "list"), &doc().at("list").get_array());
  EXPECT_EQ(object_get_array(doc(), "absent"), nullptr);
  EXPECT_EQ(object_get_value(doc(), "none"), &doc().at("none"));
  EXPECT_EQ(object_get_value(doc(), "absent"), nullptr);
}

// A wrong-kind accessor throws runtime_error with the kind found and the kind wanted. get_real
// widens integers, so the uint64 maximum becomes the nearest double, 2^64.
TEST(Json_Value, TypedAccessErrors) {
  Value v(5);
  EXPECT_THROW(v.get_str(), std::runtime_error);
  try {
    v.get_obj();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "value is an integer, not object");
  }
  EXPECT_EQ(v.get_real(), 5.0);
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).get_real(), 18446744073709551615.0);
}

// ---- JSON Pointer ----

TEST(Json_Pointer, PathParsing) {
  // "" means the whole document and has no tokens, while "/" means one empty token. "~1" decodes
  // to "/" and "~0" to "~", applied so that "~01" gives "~1", not "/". Text that does not start
  // with "/", or that has a "~" not followed by 0 or 1, is refused.
  struct Row {
    const char* text;
    bool ok;
    JSON_Pointer::Path tokens;
  };
  const Row rows[] = {
      {"", true, {}},
      {"/", true, {""}},
      {"/a/b", true, {"a", "b"}},
      {"/a~1b/c~0d/~01", true, {"a/b", "c~d", "~1"}},
      {"/a//b", true, {"a", "", "b"}},
      {"a/b", false, {}},
      {"/a~", false, {}},
      {"/a~2", false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Starts with a stale token, so a successful parse must replace the contents rather than
    // append to them; the "" row must come back empty.
    JSON_Pointer::Path p{"stale"};
    EXPECT_EQ(JSON_Pointer::path(r.text, p), r.ok);
    if (r.ok) {
      EXPECT_EQ(p, r.tokens);
    }
  }
}

TEST(Json_Pointer, Resolution) {
  const Value root = read_or_throw(R"({
    "data": {"taskId": "t-9", "vms": [{"id": "a"}, {"id": "b", "n": 3}]},
    "a/b": {"c~d": "escaped"},
    "": "empty key",
    "secret": "x"
  })");
  struct Row {
    const char* pointer;
    const char* text;  // the string found, or null when it must not resolve to a string
    bool resolves;
  };
  // Array indexes must be plain decimal inside the bounds: "01", "-", "x" and index 2 are refused,
  // and a string cannot be indexed. "/a/b/c~0d" misses the key "a/b" because an unescaped "/"
  // splits tokens.
  const Row rows[] = {
      {"/data/taskId", "t-9", true},
      {"/data/vms/1/id", "b", true},
      {"/data/vms/0/id", "a", true},
      {"/a~1b/c~0d", "escaped", true},
      {"/", "empty key", true},
      {"/data/vms/1/n", nullptr, true},
      {"/data/vms", nullptr, true},
      {"", nullptr, true},
      {"/data/vms/2/id", nullptr, false},
      {"/data/vms/-", nullptr, false},
      {"/data/vms/01/id", nullptr, false},
      {"/data/vms/x", nullptr, false},
      {"/data/taskId/0", nullptr, false},
      {"/data/missing", nullptr, false},
      {"/a/b/c~0d", nullptr, false},
      {"data/taskId", nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pointer);
    std::string s = "untouched";
    const char* cs = "untouched";
    const Value* vp = nullptr;
    // The std::string and const char* overloads succeed only on string values and otherwise leave
    // the target alone; the Value* overload succeeds for any kind.
    EXPECT_EQ(JSON_Pointer::get(root, r.pointer, s), r.text != nullptr);
    EXPECT_EQ(JSON_Pointer::get(root, r.pointer, cs), r.text != nullptr);
    EXPECT_EQ(JSON_Pointer::get(root, r.pointer, vp), r.resolves);
    EXPECT_EQ(s, r.text ? r.text : "untouched");
    EXPECT_STREQ(cs, r.text ? r.text : "untouched");
    if (!r.resolves) {
      EXPECT_EQ(vp, nullptr);
    }
    // Against the object itself, the same except for the whole document.
    const Value* from_obj = nullptr;
    // Against the object, the empty pointer fails; every other pointer must land on the same
    // address as it does through root.
    EXPECT_EQ(JSON_Pointer::get(root.get_obj(), r.pointer, from_obj), r.resolves && *r.pointer);
    if (r.resolves && *r.pointer) {
      EXPECT_EQ(from_obj, vp);
    }
  }
  // A C string target points at the stored bytes.
  const char* cs = nullptr;
  ASSERT_TRUE(JSON_Pointer::get(root, "/data/taskId", cs));
  // cs points at the stored string's own bytes, so it is valid only as long as root holds that
  // string unchanged.
  EXPECT_EQ(cs, root.get_obj().at("data").get_obj().at("taskId").get_str().c_str());
}

// The string target reads a secure string as text, while the Path overload returns the value
// itself, which keeps its secure kind.
TEST(Json_Pointer, SecureStringsResolveAsText) {
  Value root = Object{{"login", Object{{"password", Secure_String("pw")}}}};
  std::string s;
  ASSERT_TRUE(JSON_Pointer::get(root, "/login/password", s));
  EXPECT_EQ(s, "pw");
  JSON_Pointer::Path p;
  ASSERT_TRUE(JSON_Pointer::path("/login/password", p));
  const Value* v = JSON_Pointer::get(root, p);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type(), secure_str_type);
}

}  // namespace
