// Secure strings: the old bytes are gone after release and after overwrite,
// for copies too; they never show in debug text.
//
// A freed buffer is never read: the release hook sees each buffer after it
// was wiped and before it is freed, and an overwrite that fits is checked in
// the buffer the string still owns.
#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace json_spirit;

namespace {

const std::string SECRET = "hunter2-correct-horse-battery-staple";

// Buffers released while a Release_Watch lives, each with whether it was all zero.
struct Released {
  const char* data;
  size_t capacity;
  bool wiped;
};
std::vector<Released>* g_released = nullptr;

class Release_Watch {
 public:
  Release_Watch() {
    g_released = &released;
    Secure_String::set_release_hook([](const char* data, size_t capacity) {
      bool wiped = true;
      for (size_t i = 0; i < capacity; ++i) wiped = wiped && data[i] == 0;
      g_released->push_back({data, capacity, wiped});
    });
  }
  ~Release_Watch() {
    Secure_String::set_release_hook(nullptr);
    g_released = nullptr;
  }
  // True when the buffer at data was released, and wiped at the time.
  bool released_wiped(const char* data) const {
    for (auto& r : released)
      if (r.data == data) return r.wiped;
    ADD_FAILURE() << "buffer was not released";
    return false;
  }
  std::vector<Released> released;
};

// How a secure string leaves its old buffer behind.
struct Release_Case {
  const char* name;
  void (*act)(Secure_String& s);
};

class Secure_String_Release : public testing::TestWithParam<Release_Case> {};

TEST_P(Secure_String_Release, OldBufferWipedBeforeFree) {
  Release_Watch watch;
  const char* old = nullptr;
  {
    Secure_String s(SECRET);
    old = s.data();
    GetParam().act(s);
    if (s.data() != old) {  // the action itself gave the buffer up
      EXPECT_TRUE(watch.released_wiped(old));
      return;
    }
  }
  EXPECT_TRUE(watch.released_wiped(old));  // the destructor did
}

INSTANTIATE_TEST_SUITE_P(
    Table, Secure_String_Release,
    testing::Values(
        Release_Case{"Destructor", [](Secure_String&) {}},
        Release_Case{"Clear", [](Secure_String& s) { s.clear(); }},
        Release_Case{"AssignLonger",
                     [](Secure_String& s) { s.assign(std::string(100, 'x').data(), 100); }},
        Release_Case{"AppendGrows",
                     [](Secure_String& s) { s.append(std::string(100, 'x').data(), 100); }},
        Release_Case{"CopyAssign",
                     [](Secure_String& s) {
                       Secure_String other(std::string(200, 'y'));
                       s = other;
                     }},
        Release_Case{"MoveAssign", [](Secure_String& s) { s = Secure_String("other"); }},
        Release_Case{"AssignOwnTail", [](Secure_String& s) { s.assign(s.data() + 8, 5); }}),
    [](const testing::TestParamInfo<Release_Case>& info) { return std::string(info.param.name); });

// An overwrite that fits reuses the buffer: nothing of the old text is left
// past the new one, up to the whole capacity.
TEST(Secure_String, OverwriteInPlaceWipesTail) {
  Secure_String s(SECRET);
  const char* buffer = s.data();
  size_t capacity = s.capacity();
  s.assign("abc", 3);
  ASSERT_EQ(s.data(), buffer);
  EXPECT_EQ(s.view(), "abc");
  for (size_t i = 3; i < capacity; ++i) EXPECT_EQ(buffer[i], 0) << "byte " << i;
}

TEST(Secure_String, CopiesWipeTheirOwnBuffers) {
  Release_Watch watch;
  const char *original = nullptr, *copy = nullptr;
  {
    Secure_String a(SECRET);
    Secure_String b = a;
    original = a.data();
    copy = b.data();
    ASSERT_NE(original, copy);
    EXPECT_EQ(a, b);
  }
  EXPECT_TRUE(watch.released_wiped(original));
  EXPECT_TRUE(watch.released_wiped(copy));
}

TEST(Secure_String, MoveHandsOverTheBuffer) {
  Release_Watch watch;
  Secure_String a(SECRET);
  const char* buffer = a.data();
  Secure_String b(std::move(a));
  EXPECT_EQ(b.data(), buffer);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_TRUE(watch.released.empty());
}

// Inside values: a secure string value, its copies and the value overwritten
// by another kind all wipe.
TEST(Secure_String, ValueCopiesAndOverwritesWipe) {
  Release_Watch watch;
  const char *in_value = nullptr, *in_copy = nullptr;
  {
    Object o{{"password", Secure_String(SECRET)}};
    Value copy = o;
    in_value = o["password"].get_secure_str().data();
    in_copy = copy.get_obj()["password"].get_secure_str().data();
    o["password"] = 5;
    EXPECT_TRUE(watch.released_wiped(in_value));
  }
  EXPECT_TRUE(watch.released_wiped(in_copy));
}

TEST(Secure_String, WrittenPlainButNeverInDebugText) {
  Value v = Object{{"user", "admin"}, {"password", Secure_String(SECRET)}};
  EXPECT_EQ(write(v), R"({"password":")" + SECRET + R"(","user":"admin"})");
  EXPECT_EQ(debug_text(v), R"({"password":"***","user":"admin"})");
  EXPECT_EQ(write(v, MASK_SECRETS | PRETTY_PRINT).find(SECRET), std::string::npos);
  std::ostringstream os;
  os << v << ' ' << v.get_obj().at("password").get_secure_str();
  EXPECT_EQ(os.str(), R"({"password":"***","user":"admin"} ***)");
  // gtest failure messages print values through the same operator.
  EXPECT_EQ(testing::PrintToString(v).find(SECRET), std::string::npos);
}

TEST(Secure_String, KindAndAccess) {
  Value v(Secure_String("s3"));
  EXPECT_EQ(v.type(), secure_str_type);
  EXPECT_EQ(v.get_text(), "s3");
  EXPECT_THROW(v.get_str(), std::runtime_error);
  EXPECT_EQ(Value("s3").type(), str_type);
  EXPECT_NE(Value("s3"), v);  // a plain string is another kind
}

}  // namespace
