// Restore entries: what loads, what fails the whole entry (and with which
// message), the defaults, and the dumped form that the servant reads back.
#include "module/job/restore_entry.h"

#include "host/log_capture.h"
#include "json/read_write.h"

#include <gtest/gtest.h>

#include <string>

using namespace cnware;
using json_spirit::Object;
using json_spirit::Value;

namespace {

Object parse(const std::string& text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.get_obj();
}

std::string dump(const Restore_Entry& e) {
  Object o;
  e >> o;
  return json_spirit::write(Value(o));
}

}  // namespace

// Each case pairs a JSON text with the expected load result and, for a failure, a substring of the
// error line; the second case also shows that a non-object element in "nics" is skipped rather
// than failing the entry.
TEST(Restore_Entry, LoadCases) {
  struct Case {
    const char* json;
    bool ok;
    const char* log;  // an error message expected when the load fails
  } cases[] = {
      {R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"}})", true, ""},
      {R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"}, "nics": [7,
          {"src_id": "n", "target": {"port_group_id": "p"}}], "volumes": []})",
       true, ""},
      {R"({"vm_base": {"src_id": "v"}})", false, "Failed to extract VM entry from JSON, error : "},
      {R"({"catalog_uuid": "c"})", false, "Failed to extract VM entry from JSON, error : "},
      {R"({"catalog_uuid": "c", "vm_base": {}})", false,
       "Failed to extract from entry JSON, error : "},
      // A VPC network without its private network cannot be joined.
      {R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"},
          "nics": [{"src_id": "n", "target": {"network_type": 1, "vpc_id": "x"}}]})",
       false, "Failed to load elem content from JSON"},
      {R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"},
          "volumes": [{"src_id": "d", "target": {"storage_pool_id": "p", "format": 1}}]})",
       false, "Failed to extract target volume from JSON, error : "},
      {R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"},
          "volumes": [{"src_id": "d", "target": {"storage_pool_id": "p", "storage_pool_type": 5}}]})",
       false, "Failed to extract target volume from JSON, error : "},
  };
  // A fresh capture and a fresh entry for each case keep one case's log lines and loaded state out
  // of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    corvanta::Log_Capture cap;
    Restore_Entry e;
    EXPECT_EQ(c.ok, e << parse(c.json));
    // An empty substring matches any error line, so a successful load must log no error at all.
    if (c.ok)
      EXPECT_FALSE(cap.contains("", LM_ERROR)) << cap.all();
    else
      EXPECT_TRUE(cap.contains(c.log, LM_ERROR)) << cap.all();
  }
}

// One entry with a target on every list loads defaults where keys are missing, and a volume
// without "target" loads with no target instead of failing.
TEST(Restore_Entry, DefaultsAndLowBits) {
  Restore_Entry e;
  ASSERT_TRUE(e << parse(R"({"catalog_uuid": "c", "vm_base": {"src_id": "v",
      "target": {"cpu_count": 70000}},
      "nics": [{"src_id": "n", "target": {"port_group_id": "p"}}],
      "volumes": [{"src_id": "d", "target": {"storage_pool_id": "p", "storage_pool_type": 5,
                                             "format": 2, "volume_name": "data1"}},
                  {"src_id": "e"}]})"));
  ASSERT_TRUE(e.vm_base.tgt);
  // 70000 does not fit in 16 bits; 70000 & 0xffff is 70000 − 65536 = 4464, so only the low 16 bits
  // are kept.
  EXPECT_EQ(4464, e.vm_base.tgt->cpu_count);
  EXPECT_EQ(0u, e.weight);
  ASSERT_EQ(1u, e.nics.size());
  EXPECT_EQ(Network_Type::CLASSICAL, e.nics[0].tgt->network_type);
  EXPECT_EQ(NIC_Type::HIGH_SPEED, e.nics[0].tgt->model);
  ASSERT_EQ(2u, e.volumes.size());
  EXPECT_EQ(Preallocation::OFF, e.volumes[0].tgt->prealloc);
  EXPECT_EQ(Vol_Format::RAW, e.volumes[0].tgt->format);
  EXPECT_EQ(Storage_Pool::Type::LOCAL, e.volumes[0].tgt->storage_pool_type);
  EXPECT_FALSE(e.volumes[1].tgt);

  // Without any target or list keys the entry still loads: the base has no target and both lists
  // stay empty.
  Restore_Entry bare;
  ASSERT_TRUE(bare << parse(R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"}})"));
  EXPECT_FALSE(bare.vm_base.tgt);
  EXPECT_TRUE(bare.volumes.empty());
  EXPECT_TRUE(bare.nics.empty());
}

// The dump is what the servant loads: empty lists left out, the weight and
// every target key always written.
TEST(Restore_Entry, DumpRoundTrips) {
  Restore_Entry e;
  ASSERT_TRUE(e << parse(R"({"catalog_uuid": "c", "vm_base": {"src_id": "v"}, "volumes": []})"));
  // The empty "volumes" list is left out of the dump, while "weight" is written as 0 although the
  // input had none.
  EXPECT_EQ(R"({"catalog_uuid":"c","vm_base":{"src_id":"v"},"weight":0})", dump(e));

  // The same entry is loaded a second time, now with a weight, a base target and one volume.
  ASSERT_TRUE(e << parse(R"({"catalog_uuid": "c", "weight": 3,
      "vm_base": {"src_id": "v", "target": {"vm_name": "n", "host_id": "h"}},
      "volumes": [{"src_id": "d", "target": {"storage_pool_id": "p", "storage_pool_type": 4,
                                             "format": 1}}]})"));
  std::string text = dump(e);
  // Unset target keys are still written with their defaults (counts 0, empty ids, prealloc 1), and
  // the keys come out in alphabetical order.
  EXPECT_EQ(R"({"catalog_uuid":"c","vm_base":{"src_id":"v","target":{"cpu_cores":0,"cpu_count":0,)"
            R"("host_id":"h","mem_size":0,"vm_id":"","vm_name":"n"}},"volumes":[{"src_id":"d",)"
            R"("target":{"format":1,"prealloc":1,"storage_pool_id":"p","storage_pool_type":4,)"
            R"("volume_id":"","volume_name":""}}],"weight":3})",
            text);
  // Loading the dump and dumping again must give the same text, so the dump holds everything a
  // load needs.
  Restore_Entry back;
  ASSERT_TRUE(back << parse(text));
  EXPECT_EQ(text, dump(back));
}
