// The newest installed kit is found by version order (not name order) under
// the private root; half-installed, hidden and unversioned entries are not
// versions.
#include "host/framework/sdk_loader.h"

#include "host/log_capture.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvanta;

// Kits live under the Test_Root while the loader is given "/opt/nexaris/corvanta", so the expected
// paths come from root.file.
TEST(SDK_Loader, FindsTheNewestInstalledVersion) {
  Test_Root root;
  const std::string kit = "opt/nexaris/corvanta/ceph/";
  // "v2.0" counts as a version, while ".11.0" (hidden) and "latest" (unversioned) are not listed
  // as versions.
  for (const char* v : {"9.2.0", "10.0.1", "10.0.0", "v2.0", ".11.0", "latest"})
    ASSERT_TRUE(root.mkdir(kit + v + "/lib")) << v;
  // 12.0 has no lib directory, 13.0 has lib as a plain file and 14.0 is itself a file; none of the
  // three is a version.
  ASSERT_TRUE(root.mkdir(kit + "12.0"));              // no library directory yet
  ASSERT_TRUE(root.write(kit + "13.0/lib", "file"));  // not a directory
  ASSERT_TRUE(root.write(kit + "14.0", "file"));
  // A higher version of another kit must not be picked up.
  ASSERT_TRUE(root.mkdir("opt/nexaris/corvanta/other/99.0/lib"));

  SDK_Loader sdk("ceph", "/opt/nexaris/corvanta", false);
  EXPECT_EQ(sdk.latest().str(), "10.0.1");
  EXPECT_EQ(sdk.path(sdk.latest()), root.file(kit + "10.0.1/lib"));
  std::vector<std::string> versions;
  for (auto& v : sdk.versions()) versions.push_back(v.str());
  // Ordered by version: by name, "10.0.0" would sort before "9.2.0", and "v2.0" would sort last.
  EXPECT_EQ(versions, (std::vector<std::string>{"v2.0", "9.2.0", "10.0.0", "10.0.1"}));
  // A lookup finds the directory whatever "v" or "V" prefix either side has.
  EXPECT_EQ(sdk.path("V9.2.0"), root.file(kit + "9.2.0/lib"));
  EXPECT_EQ(sdk.path("2.0"), root.file(kit + "v2.0/lib"));
  EXPECT_EQ(sdk.path("12.0"), "");
  EXPECT_EQ(sdk.path("11.0"), "");
  // A default Loose_Version is not valid and gives no path.
  EXPECT_EQ(sdk.path(Loose_Version()), "");
}

TEST(SDK_Loader, NoKitMeansNoPath) {
  Test_Root root;
  ASSERT_TRUE(root.mkdir("opt/nexaris/corvanta/ceph/.17.2/lib"));
  Log_Capture logs;
  SDK_Loader quiet("ceph", "/opt/nexaris/corvanta", false);
  EXPECT_FALSE(quiet.latest().valid());
  EXPECT_EQ(quiet.path(quiet.latest()), "");
  EXPECT_FALSE(logs.contains("SDK", LM_ERROR));
  // The trailing slash does not change dir(), and only a loader built with true logs a missing
  // kit.
  SDK_Loader required("rados", "/opt/nexaris/corvanta/", true);
  EXPECT_FALSE(required.latest().valid());
  EXPECT_EQ(required.dir(), root.file("opt/nexaris/corvanta/rados"));
  EXPECT_TRUE(logs.contains("No SDK 'rados' is installed", LM_ERROR));
}
