// Lister items: what each record kind shows and which keys an item dumps.
// The lists and searches themselves run end to end against cnware-sim
// (tests/integration/apps/agent/e2e).
#include "module/common/lister.h"

#include <gtest/gtest.h>

using cnware::Lister;
using json_spirit::Object;

namespace {

// Dumps an item into a fresh object so a test can see which keys it wrote.
Object dump(const Lister::Item& item) {
  Object o;
  item >> o;
  return o;
}

// size takes the leading digits of disk_size, so text that starts with a letter gives 0. A number
// too big for 64 bits saturates at UINT64_MAX instead of wrapping. A zero size is left out of the
// dump.
TEST(Lister_Item, MachineSizeIsTheLeadingDigitsOfTheDiskSizeText) {
  struct Case {
    const char* text;
    uint64_t size;
  } cases[] = {{"123", 123},
               {"40G", 40},
               {"", 0},
               {"G40", 0},
               {"18446744073709551615", UINT64_MAX},
               {"99999999999999999999999", UINT64_MAX}};
  for (auto& c : cases) {
    cnware::Domain_Simplify d;
    d.id = "vm-1";
    d.name = "web";
    d.disk_size = c.text;
    Lister::Item item;
    item.load(d, false, false);
    EXPECT_EQ(item.size, c.size) << c.text;
    EXPECT_EQ(dump(item).count("size"), c.size ? 1u : 0u) << c.text;
  }
}

// Codes 0 to 3 have their own names, while 4 and any other value, such as -1, give "unknown". The
// host id is dumped under extended_attrs.
TEST(Lister_Item, MachineStatusNames) {
  struct Case {
    int status;
    const char* name;
  } cases[] = {{0, "error"},     {1, "powered_on"}, {2, "powered_off"},
               {3, "suspended"}, {4, "unknown"},    {-1, "unknown"}};
  for (auto& c : cases) {
    cnware::Domain d;
    d.status = static_cast<cnware::VM_Status>(c.status);
    d.host_id = "host-9";
    Lister::Item item;
    item.load(d, false, true);
    EXPECT_EQ(item.status, c.name) << c.status;
    EXPECT_EQ(item.type, "VirtualMachine");
    EXPECT_EQ(dump(item).at("extended_attrs").get_obj().at("host_id").get_str(), "host-9");
  }
}

TEST(Lister_Item, DumpLeavesOutEmptyOptionalKeys) {
  cnware::Pool p;
  p.id = "pool-a";
  p.name = "A";
  Lister::Item item;
  item.load(p, true, true);  // a pool has no extended attributes
  Object o = dump(item);
  // Only uuid, name, type and has_children are written, since the pool's other keys are empty.
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.at("uuid").get_str(), "pool-a");
  EXPECT_EQ(o.at("name").get_str(), "A");
  EXPECT_EQ(o.at("type").get_str(), "Pool");
  EXPECT_TRUE(o.at("has_children").get_bool());

  cnware::Host h;
  h.id = "host-1";
  h.is_connected = false;
  Lister::Item host;
  host.load(h, false, false);
  EXPECT_EQ(dump(host).at("status").get_str(), "disconnected");
}

// Both lookups are case-sensitive. An empty resource type means the root, while an empty view type
// is UNKNOWN.
TEST(Lister_Names, ViewsAndTypesMatchExactly) {
  EXPECT_EQ(Lister::view_type("groups"), Lister::View_Type::BUSINESS_GROUP);
  EXPECT_EQ(Lister::view_type("recovery"), Lister::View_Type::RECOVERY);
  EXPECT_EQ(Lister::view_type("Hosts"), Lister::View_Type::UNKNOWN);
  EXPECT_EQ(Lister::view_type(""), Lister::View_Type::UNKNOWN);
  EXPECT_EQ(Lister::resource_type(""), Lister::Resource_Type::ROOT);
  EXPECT_EQ(Lister::resource_type("HostSystem"), Lister::Resource_Type::HOST);
  EXPECT_EQ(Lister::resource_type("StorageDevice"), Lister::Resource_Type::STORAGE_DEVICE);
  EXPECT_EQ(Lister::resource_type("virtualmachine"), Lister::Resource_Type::UNKNOWN);
  EXPECT_EQ(Lister::resource_type("Hardware"), Lister::Resource_Type::UNKNOWN);
}

}  // namespace
