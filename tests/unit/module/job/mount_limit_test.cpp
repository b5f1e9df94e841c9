// Mount slots: the weight-limit record and the "slots" option.
#include "host/log_capture.h"
#include "module/job/mount_limit_manager.h"
#include "tests/unit/host/framework/test_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using cnware::Mount_Limit_Manager;

namespace {

// Relative to the test root; record_value prepends the root path.
const char* RECORD = "/var/opt/nexaris/corvanta/agent/weight-limit/cnware_limit_weight.lock";

// Each vdN directory with a device entry counts as one used slot. loop0 has no device entry, so
// init_mounted_slots still equals n.
void attach_devices(const Test_Root& root, int n) {
  for (int i = 0; i < n; ++i) root.mkdir("/sys/block/vd" + std::to_string(i) + "/device");
  root.mkdir("/sys/block/loop0");  // takes no slot
}

// The record's integer as another process sees it: read from the file.
int32_t record_value(const Test_Root& root) {
  // Reads the first four bytes straight from the file instead of through the manager's mapping.
  // The file must be 4096 bytes long.
  int fd = open((root.path() + RECORD).c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  int32_t v = -1;
  EXPECT_EQ(pread(fd, &v, sizeof v, 0), static_cast<ssize_t>(sizeof v));
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 4096);
  close(fd);
  return v;
}

// Runs the service initialisation with these arguments.
void configure(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which live until the call returns. The null entry
  // ends argv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  cnware::configure_mount_limit(static_cast<int>(args.size()), argv.data());
}

class MountLimit : public ::testing::Test {
 protected:
  // Closes the singleton so the next test builds it afresh against its own root.
  void TearDown() override { Mount_Limit_Manager::close_instance(); }
  Test_Root root_;
};

}  // namespace

TEST_F(MountLimit, RecordHoldsTheFreeSlots) {
  struct Case {
    int devices;
    uint64_t slots;
    int32_t want;
  } cases[] = {{2, 20, 18}, {23, 20, 0}, {0, 20, 20}, {20, 20, 0}};
  for (auto& c : cases) {
    // The device tree is rebuilt for each case so that counts do not accumulate, and the instance
    // is closed at the end of each case.
    std::filesystem::remove_all(root_.path() + "/sys");
    attach_devices(root_, c.devices);
    Mount_Limit_Manager* m = Mount_Limit_Manager::instance();
    m->max_slots(c.slots);
    // The manager is disabled until open() succeeds.
    EXPECT_FALSE(m->enabled());
    ASSERT_TRUE(m->open()) << c.devices;
    EXPECT_TRUE(m->enabled());
    EXPECT_EQ(m->init_mounted_slots(), static_cast<uint64_t>(c.devices));
    EXPECT_EQ(m->limit_max(), static_cast<uint64_t>(c.want));
    EXPECT_EQ(*m->weight_handle(), c.want);
    EXPECT_EQ(record_value(root_), c.want) << c.devices << " devices";
    Mount_Limit_Manager::close_instance();
  }
}

TEST_F(MountLimit, DefaultIsTwentySlots) {
  attach_devices(root_, 2);
  EXPECT_EQ(Mount_Limit_Manager::instance()->max_slots(), 20u);
  configure({});
  // Without arguments the default of 20 slots less the 2 attached devices leaves 18.
  EXPECT_EQ(record_value(root_), 18);
}

TEST_F(MountLimit, SlotsOption) {
  attach_devices(root_, 2);
  struct Case {
    std::vector<std::string> args;
    uint64_t slots;
    const char* logged;
  } cases[] = {
      {{"--slots", "8"}, 8, nullptr},
      {{"--slots=8"}, 8, nullptr},
      {{"--slots", "x"}, 0, nullptr},
      {{"--slots", "12abc"}, 12, nullptr},
      {{"extra", "--slots", "30"}, 30, nullptr},
      {{"-z", "--slots", "5"}, 5, "Unkown CNware config param -z.\n"},
      {{"--slots", "6", "--bogus"}, 6, "Unkown CNware config param --bogus.\n"},
  };
  for (auto& c : cases) {
    // Each case configures a fresh instance.
    Mount_Limit_Manager::close_instance();
    corvanta::Log_Capture logs;
    configure(c.args);
    Mount_Limit_Manager* m = Mount_Limit_Manager::instance();
    EXPECT_EQ(m->max_slots(), c.slots) << c.args.back();
    // With 2 devices attached, the record holds slots minus 2, or 0 when slots is 2 or fewer; the
    // "x" case gives 0.
    EXPECT_EQ(record_value(root_), static_cast<int32_t>(c.slots > 2 ? c.slots - 2 : 0));
    EXPECT_TRUE(
        logs.contains("VM Agent max slots: " + std::to_string(c.slots) + ", used slots: 2"));
    if (c.logged) {
      EXPECT_TRUE(logs.contains(c.logged, LM_ERROR)) << logs.all();
    }
  }
}

TEST_F(MountLimit, UnmappableRecordLeavesItDisabled) {
  // Running as root bypasses directory permissions, so a plain file is placed where the directory
  // should be to make the mapping fail.
  if (geteuid() == 0) {
    // root ignores directory permissions: a file where the directory belongs
    // makes the mapping fail instead.
    root_.write("/var/opt/nexaris/corvanta/agent/weight-limit", "not a directory");
  } else {
    root_.mkdir("/var/opt/nexaris/corvanta/agent/weight-limit");
    chmod((root_.path() + "/var/opt/nexaris/corvanta/agent/weight-limit").c_str(), 0500);
  }
  attach_devices(root_, 1);
  corvanta::Log_Capture logs;
  configure({"--slots", "4"});
  EXPECT_FALSE(Mount_Limit_Manager::instance()->enabled());
  EXPECT_TRUE(logs.contains("Failed to memory map ", LM_ERROR));
  EXPECT_TRUE(logs.contains("Failed to open mount limit manager.\n", LM_ERROR));
  // Restores write access so the test root can be removed afterwards.
  chmod((root_.path() + "/var/opt/nexaris/corvanta/agent/weight-limit").c_str(), 0700);
}

TEST(MemMapHandle, EmptyNamesFailTheirChecks) {
  Weight_Limit_Handle h;
  corvanta::Log_Capture logs;
  // Empty names are refused with -1 and a log line, and the handle stays false.
  EXPECT_EQ(h.open("", true, true, 0750), -1);
  EXPECT_TRUE(logs.contains("id is NULL or \"\":\n"));
  EXPECT_EQ(h.open_record("dir", "", O_RDWR | O_CREAT, 0750), -1);
  EXPECT_TRUE(logs.contains("basename is NULL or \"\":\n"));
  EXPECT_FALSE(h);
}
