// Snapshot names, snapshot values and the residual volume name rule.
#include "host/log_capture.h"
#include "module/servant/extern_snapshot.h"
#include "module/servant/snapshot_name.h"
#include "module/servant/snapshot_value.h"

#include <gtest/gtest.h>

#include <string>

using cnware::Snapshot_Name;
using cnware::Snapshot_Type;
using cnware::Snapshot_Value;
using namespace corvanta;

// From the cases: the name is split at '-', empty tokens are dropped, exactly three must remain,
// "Corvanta" must match exactly, the subtype ignores case, and the stamp must be all digits and
// fit in time_t.
TEST(SnapshotName, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int subtype;
    time_t stamp;
  } cases[] = {
      {"Corvanta-full-1700000000", true, JOB_DEFINITION_SUBTYPE_FULL, 1700000000},
      {"Corvanta-incremental-42", true, JOB_DEFINITION_SUBTYPE_INCREMENTAL, 42},
      {"Corvanta--full---1700000000", true, JOB_DEFINITION_SUBTYPE_FULL, 1700000000},
      {"-Corvanta-full-7-", true, JOB_DEFINITION_SUBTYPE_FULL, 7},
      {"Corvanta-FULL-7", true, JOB_DEFINITION_SUBTYPE_FULL, 7},  // the host's names ignore case
      {"Corvanta-full-1700000000-1", false, 0, 0},                // a fourth token
      {"Corvanta-weekly-1700000000", false, 0, 0},                // unknown subtype
      {"Backup-full-1700000000", false, 0, 0},                    // another first word
      {"corvanta-full-1700000000", false, 0, 0},                  // the word is exact
      {"Corvanta-full", false, 0, 0},
      {"Corvanta-full-", false, 0, 0},
      {"Corvanta-full-latest", false, 0, 0},  // a user's name, not a stamp
      {"Corvanta-full-12ab", false, 0, 0},
      {"Corvanta-full-99999999999999999999", false, 0, 0},  // out of range
      {"", false, 0, 0},
      {"---", false, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh name each case: after a failed parse, subtype and stamp must still read 0.
    Snapshot_Name name;
    EXPECT_EQ(name.parse(c.text), c.ok) << c.text;
    EXPECT_EQ(name.subtype(), c.subtype) << c.text;
    EXPECT_EQ(name.stamp(), c.stamp) << c.text;
    // The constructor parses too; a length bounds the text.
    EXPECT_EQ(Snapshot_Name(c.text).stamp(), c.stamp) << c.text;
  }
  // A null text fails instead of crashing.
  EXPECT_FALSE(Snapshot_Name().parse(nullptr));
  Snapshot_Name name;
  // 16 characters cover "Corvanta-full-12" exactly, so "-extra" is never seen and no fourth token
  // appears.
  EXPECT_TRUE(name.parse("Corvanta-full-12-extra", 16));
  EXPECT_EQ(name.stamp(), 12);
}

TEST(SnapshotName, StrParsesBack) {
  // Each subtype, cumulative and VM included, must survive str() and a parse, and print the same
  // text again.
  for (auto type : {JOB_DEFINITION_SUBTYPE_FULL, JOB_DEFINITION_SUBTYPE_INCREMENTAL,
                    JOB_DEFINITION_SUBTYPE_CUMULATIVE, JOB_DEFINITION_SUBTYPE_VM}) {
    std::string text = Snapshot_Name().subtype(type).stamp(1700000123).str();
    Snapshot_Name back(text);
    EXPECT_EQ(back.subtype(), type) << text;
    EXPECT_EQ(back.stamp(), 1700000123) << text;
    EXPECT_EQ(back.str(), text);
  }
  EXPECT_EQ(Snapshot_Name().subtype(JOB_DEFINITION_SUBTYPE_FULL).stamp(5).str(), "Corvanta-full-5");
  // Without a type the name does not parse back: it is never taken as ours.
  EXPECT_FALSE(Snapshot_Name().parse(Snapshot_Name().stamp(5).str().c_str()));
}

namespace {

// The visitor's numbers match the integer values of Snapshot_Type, so the alternative the variant
// holds can be checked against type().
struct Kind_Visitor : boost::static_visitor<int> {
  int operator()(const cnware::Snapshot_Null&) const { return 0; }
  int operator()(const cnware::Domain_Snapshot&) const { return 1; }
  int operator()(const cnware::Custom_Domain_Snapshot&) const { return 2; }
};

}  // namespace

TEST(SnapshotValue, HoldsOneKind) {
  Snapshot_Value none;
  // An empty value converts to false and holds Snapshot_Null.
  EXPECT_FALSE(none);
  EXPECT_EQ(none.type(), Snapshot_Type::Null);
  EXPECT_EQ(boost::apply_visitor(Kind_Visitor(), none.value()), 0);

  cnware::Domain_Snapshot internal;
  internal.name = "Corvanta-full-1";
  Snapshot_Value a(internal);
  EXPECT_TRUE(a);
  EXPECT_TRUE(a.is_internal());
  EXPECT_FALSE(a.is_external());
  EXPECT_EQ(a.get_internal().name, "Corvanta-full-1");
  EXPECT_EQ(boost::apply_visitor(Kind_Visitor(), a.value()), static_cast<int>(a.type()));

  cnware::Custom_Domain_Snapshot external;
  external.id = "task-1";
  external.disk_infos.resize(2);
  // The custom snapshot is moved in, and its two disk infos are kept.
  Snapshot_Value b(std::move(external));
  EXPECT_EQ(b.type(), Snapshot_Type::EXTERNAL);
  EXPECT_EQ(b.get_external().disk_infos.size(), 2u);
  EXPECT_EQ(boost::apply_visitor(Kind_Visitor(), b.value()), 2);
}

TEST(SnapshotValue, AskingForTheOtherKindIsCheckedNotThrown) {
  Log_Capture cap;
  cnware::Domain_Snapshot internal;
  internal.name = "x";
  Snapshot_Value a(internal);
  // Asking an internal value for its external snapshot returns an empty one and logs a broken
  // precondition instead of throwing.
  EXPECT_TRUE(a.get_external().id.empty());
  EXPECT_TRUE(cap.contains(", is_external() is false:\n", LM_EMERGENCY));
  EXPECT_TRUE(Snapshot_Value().get_internal().name.empty());
  EXPECT_TRUE(cap.contains(", is_internal() is false:\n", LM_EMERGENCY));
}

TEST(ExternSnapshot, ResidualVolumeNames) {
  using cnware::Extern_Snapshot;
  // The prefix is ".B." followed by the last component of the path, whether that is a file path or
  // an RBD name.
  EXPECT_EQ(Extern_Snapshot::residual_prefix("/vms/nfs-share/web-01-data.raw"),
            ".B.web-01-data.raw");
  EXPECT_EQ(Extern_Snapshot::residual_prefix("rbd/sp-ceph/ceph-app-01-sys"), ".B.ceph-app-01-sys");
  EXPECT_EQ(Extern_Snapshot::residual_prefix("disk.raw"), ".B.disk.raw");

  // From the cases: the name must match from its first character to its last, and may only add "_"
  // and exactly 13 digits to the prefix; 2 or 14 digits, or any other suffix, fail.
  struct Case {
    const char* prefix;
    const char* name;
    bool match;
  } cases[] = {
      {".B.a.raw", ".B.a.raw", true},
      {".B.a.raw", ".B.a.raw_1700000000123", true},
      {".B.a.raw", ".B.a.raw_12", false},
      {".B.a.raw", ".B.a.raw_17000000001234", false},  // 14 digits
      {".B.a.raw", ".B.a.raw_170000000012x", false},
      {".B.a.raw", ".B.a.raw.old", false},
      {".B.a.raw", "x.B.a.raw", false},
      {".B.a.raw", "XBXaXraw", true},  // each "." of the prefix matches any character
      // Other special characters of a file name are taken literally.
      {".B.d(1)[a]+.raw", ".B.d(1)[a]+.raw_1700000000123", true},
      {".B.d(1)[a]+.raw", ".B.d1a.raw", false},
      {".B.d$^|{2}*?.raw", ".B.d$^|{2}*?.raw", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Extern_Snapshot::is_residual_name(c.prefix, c.name), c.match)
        << c.prefix << " / " << c.name;
}
