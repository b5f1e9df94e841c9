#include "host/framework/device_manager.h"
#include "host/framework/file_util.h"
#include "host/framework/path_conf.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using corvanta::Path_Conf;

TEST(PathConf, PutsEveryPathUnderTheRootWithTheComponent) {
  Test_Root root;
  struct Case {
    std::string prefix, dir, name, want;
  } cases[] = {
      {"/etc/opt/nexaris/corvanta/$COMPONENT/servant", "cnware", "svc.conf",
       "/etc/opt/nexaris/corvanta/agent/servant/cnware/svc.conf"},
      {"weight-limit", "", "cnware_limit_weight.lock",
       "/var/opt/nexaris/corvanta/agent/weight-limit/cnware_limit_weight.lock"},
      {"/opt/nexaris/corvanta/", "", "", "/opt/nexaris/corvanta"},
  };
  for (auto& c : cases) {
    Path_Conf p = c.dir.empty() ? Path_Conf(c.prefix, false, c.name, 0750)
                                : Path_Conf(c.prefix, c.dir, false, c.name, 0750);
    EXPECT_EQ(p.str(), root.path() + c.want) << c.prefix;
  }
  // A path already under the root is not rooted twice.
  EXPECT_EQ(Path_Conf::rooted(root.path() + "/x"), root.path() + "/x");
  setenv("CORVANTA_COMPONENT", "servant", 1);
  EXPECT_EQ(Path_Conf("a", false, "", 0700).str(),
            root.path() + "/var/opt/nexaris/corvanta/servant/a");
  unsetenv("CORVANTA_COMPONENT");
}

TEST(PathConf, WithoutRootPathsStayAsGiven) {
  unsetenv("CORVANTA_ROOT");
  EXPECT_EQ(Path_Conf("/etc/x", false, "f", 0700).str(), "/etc/x/f");
}

TEST(PathConf, CreatesMissingDirectoriesWithTheMode) {
  Test_Root root;
  umask(022);
  Path_Conf p("weight-limit", true, "rec", 0750);
  ASSERT_TRUE(p.ok());
  struct stat st;
  ASSERT_EQ(stat(p.dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A file in the way makes creation fail.
  root.write("/blocked", "x");
  EXPECT_FALSE(Path_Conf("/blocked/sub", true, "", 0750).ok());
}

TEST(FileUtil, ReadsAllAndTheFirstLineUnderTheRoot) {
  Test_Root root;
  root.write("/sys/class/dmi/id/product_uuid", "ABC-123\r\nsecond\n");
  std::string text = "untouched";
  ASSERT_TRUE(corvanta::read_line("/sys/class/dmi/id/product_uuid", text, true));
  EXPECT_EQ(text, "ABC-123");
  ASSERT_TRUE(corvanta::read_all("/sys/class/dmi/id/product_uuid", text, true));
  EXPECT_EQ(text, "ABC-123\r\nsecond\n");
  text = "untouched";
  EXPECT_FALSE(corvanta::read_all("/sys/class/dmi/id/missing", text, true));
  EXPECT_EQ(text, "untouched");
}

TEST(FileUtil, PrependsToTheEnvironmentOfAProcess) {
  corvanta::Process_Options o;
  setenv("CORVANTA_TEST_PATH", "/inherited", 1);
  ASSERT_TRUE(corvanta::prepend_process_options_env(o, "CORVANTA_TEST_PATH", "/a"));
  EXPECT_EQ(o.env["CORVANTA_TEST_PATH"], "/a:/inherited");
  ASSERT_TRUE(corvanta::prepend_process_options_env(o, "CORVANTA_TEST_PATH", "/b"));
  EXPECT_EQ(o.env["CORVANTA_TEST_PATH"], "/b:/a:/inherited");
  unsetenv("CORVANTA_TEST_UNSET");
  ASSERT_TRUE(corvanta::prepend_process_options_env(o, "CORVANTA_TEST_UNSET", "/c"));
  EXPECT_EQ(o.env["CORVANTA_TEST_UNSET"], "/c");
  EXPECT_FALSE(corvanta::prepend_process_options_env(o, "X", ""));
  EXPECT_FALSE(corvanta::prepend_process_options_env(o, "", "/d"));
}

TEST(DeviceManager, CountsDiskDevicesOnly) {
  Test_Root root;
  for (const char* d : {"vda", "vdb", "sr0"})
    root.mkdir(std::string("/sys/block/") + d + "/device");
  for (const char* d : {"loop0", "dm-0", "zram0"}) root.mkdir(std::string("/sys/block/") + d);
  auto* dm = corvanta::Device_Manager::instance();
  ASSERT_EQ(dm->probe(true), 0);
  EXPECT_EQ(dm->state(), corvanta::Device_Manager::STATE_PROBED);
  EXPECT_EQ(dm->devices(), (std::vector<std::string>{"sr0", "vda", "vdb"}));
  // Asynchronous probe: wait_state returns once it is done.
  root.mkdir("/sys/block/vdc/device");
  ASSERT_EQ(dm->probe(false), 0);
  ASSERT_EQ(dm->wait_state(corvanta::Device_Manager::STATE_PROBED, nullptr), 0);
  EXPECT_EQ(dm->devices().size(), 4u);
}
