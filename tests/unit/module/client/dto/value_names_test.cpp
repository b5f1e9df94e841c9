/*
 * Checks the tables that map enumeration values to their wire names and back. Lookups are exact,
 * unknown names give the zero or UNKNOWN value, and values without a name give an empty string. It
 * also walks the raw tables to their terminating entry, which has no name, and checks that
 * JSON_Bool's three states read from and write to JSON. Finally it pins version ordering and
 * several enumeration numbers.
 */
#include "module/common/value_names.h"

#include "dto_test_util.h"

#include <gtest/gtest.h>

using namespace cnware;
using dto_test::parse;

// Matching is case- and whitespace-sensitive: "VIRTIO" and "virtio " both give 0, as do the empty
// string and any name not in the table.
TEST(Value_Names, NameToTypeIsExactAndUnknownGivesZero) {
  struct Case {
    const char* name;
    int bus;
  };
  const Case cases[] = {
      {"virtio", 1}, {"ide", 2},    {"scsi", 3}, {"sata", 4},    {"usb", 5},
      {"sd", 6},     {"VIRTIO", 0}, {"", 0},     {"virtio ", 0}, {"nvme", 0},
  };
  for (auto& c : cases) EXPECT_EQ(static_cast<int>(bus_name_to_type(c.name)), c.bus) << c.name;

  EXPECT_EQ(preallocation_name_to_type("falloc"), Preallocation::FALLOC);
  // "Full" fails only because of its capital letter, since matching is exact.
  EXPECT_EQ(preallocation_name_to_type("Full"), Preallocation::UNKNOWN);
  EXPECT_EQ(vol_format_name_to_type("raw"), Vol_Format::RAW);
  EXPECT_EQ(vol_format_name_to_type("iso"), Vol_Format::UNKNOWN);  // ISO has no name
  EXPECT_EQ(disk_type_name_to_type("network"), Disk_Type::NETWORK);
  EXPECT_EQ(store_type_name_to_type("ROCE_NVME"), Storage_Store_Type::ROCE_NVME);
  EXPECT_EQ(store_type_name_to_type("rbd"), Storage_Store_Type::UNKNOWN);
}

TEST(Value_Names, TypeToNameOfValueWithoutNameIsEmpty) {
  EXPECT_STREQ(vol_format_type_to_name(Vol_Format::QCOW2), "qcow2");
  EXPECT_STREQ(vol_format_type_to_name(Vol_Format::ISO), "");
  EXPECT_STREQ(vol_format_type_to_name(Vol_Format::UNKNOWN), "");
  EXPECT_STREQ(bus_type_to_name(Bus::SD), "sd");
  // A value outside the table, such as 99, reaches the terminating entry and so yields the empty
  // name.
  EXPECT_STREQ(bus_type_to_name(static_cast<Bus>(99)), "");
  EXPECT_STREQ(preallocation_type_to_name(Preallocation::OFF), "off");
  EXPECT_STREQ(disk_type_type_to_name(Disk_Type::BLOCK), "block");
  EXPECT_STREQ(store_type_type_to_name(Storage_Store_Type::IP_SAN), "IP_SAN");

  // The lookup itself stops at the terminating entry, whose name is absent.
  const auto& end = get_key_value_entry(VOL_FORMAT_TABLE, Vol_Format::ISO);
  EXPECT_EQ(end.name, nullptr);
  EXPECT_EQ(static_cast<int>(end.value), 0);
  // An entry that defines no second name returns an empty string rather than null.
  EXPECT_STREQ(get_key_value_entry(BUS_TABLE, std::string_view("ide")).second_name, "");
}

// Each walk stops at the entry whose name is null, so the terminator is never checked. Every named
// value must map to its name and back to itself.
TEST(Value_Names, EveryNameRoundTrips) {
  for (auto* e = BUS_TABLE; e->name; ++e)
    EXPECT_EQ(bus_name_to_type(bus_type_to_name(e->value)), e->value);
  for (auto* e = STORE_TYPE_TABLE; e->name; ++e)
    EXPECT_EQ(store_type_name_to_type(store_type_type_to_name(e->value)), e->value);
}

// object_get returns true only when the key holds a JSON boolean or null, and null sets JS_UNSET.
// A missing key, a number or a string leaves the starting JS_FALSE untouched and returns false.
TEST(Value_Names, JsonBoolTriState) {
  struct Case {
    const char* json;
    bool found;
    JSON_Bool expect;  // starting from JS_FALSE
  };
  const Case cases[] = {
      {R"({"c":true})", true, JSON_Bool::JS_TRUE},  {R"({"c":false})", true, JSON_Bool::JS_FALSE},
      {R"({"c":null})", true, JSON_Bool::JS_UNSET}, {R"({})", false, JSON_Bool::JS_FALSE},
      {R"({"c":1})", false, JSON_Bool::JS_FALSE},   {R"({"c":"true"})", false, JSON_Bool::JS_FALSE},
  };
  for (auto& c : cases) {
    JSON_Bool b = JSON_Bool::JS_FALSE;
    EXPECT_EQ(object_get(parse(c.json), "c", b), c.found) << c.json;
    EXPECT_EQ(b, c.expect) << c.json;
  }
  // true travels as 0 and false as 1 in the enumeration, but as booleans in JSON
  EXPECT_EQ(static_cast<int>(JSON_Bool::JS_TRUE), 0);
  json_spirit::Object obj;
  object_set(obj, "t", JSON_Bool::JS_TRUE);
  object_set(obj, "f", JSON_Bool::JS_FALSE);
  object_set(obj, "u", JSON_Bool::JS_UNSET);
  // JS_UNSET writes no key at all, so only f and t appear, in key order.
  EXPECT_EQ(json_spirit::write(json_spirit::Value(obj)), R"({"f":false,"t":true})");
}

TEST(Value_Names, VersionsAndWireNumbers) {
  EXPECT_EQ(VERSION_9_3_0.str(), "9.3.0");
  // compare gives a negative result when the left version is the older one.
  EXPECT_LT(VERSION_9_2_0.compare(VERSION_9_3_0), 0);
  EXPECT_EQ(RBD_DATA_BLOCK_SIZE, 4096u);
  // Numbering CNware forces: no 3 for disk deletion, store types listed by
  // type share the store numbers.
  EXPECT_EQ(static_cast<int>(Delete_Disk_Type::DELETE_AND_WIPE_DISK), 4);
  EXPECT_EQ(static_cast<int>(Query_Store_Type::RBD), static_cast<int>(Storage_Store_Type::RBD));
  EXPECT_EQ(static_cast<int>(Query_Store_Type::NFS), static_cast<int>(Storage_Store_Type::NAS));
  EXPECT_EQ(static_cast<int>(Network_Type::UNKNOWN), 2);
}
