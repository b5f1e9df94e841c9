// Retention decisions over a made-up history of full and incremental chains
// across three months: which sets each rule set keeps, and why.
#include "host/storage/retention.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

using namespace corvanta;

namespace {

int64_t at(int year, int month, int day, int hour, int minute = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(timegm(&tm));
}

// Machine "a": three chains. ISO weeks: Jan 31 - Feb 2 are 2024-W05, Feb 5
// and 6 W06, Feb 12 W07, Mar 1 - 3 W09.
std::vector<Retention_Set> history() {
  return {
      {"F1", "F1", "a", at(2024, 1, 31, 10)},  {"I1a", "F1", "a", at(2024, 2, 1, 10)},
      {"I1b", "F1", "a", at(2024, 2, 2, 10)},  {"F2", "F2", "a", at(2024, 2, 5, 10)},
      {"I2a", "F2", "a", at(2024, 2, 5, 22)},  {"I2b", "F2", "a", at(2024, 2, 6, 10)},
      {"I2c", "F2", "a", at(2024, 2, 12, 10)}, {"F3", "F3", "a", at(2024, 3, 1, 10)},
      {"I3a", "F3", "a", at(2024, 3, 2, 10)},  {"I3b", "F3", "a", at(2024, 3, 3, 10)},
  };
}

std::set<std::string> kept(const std::vector<Retention_Set>& sets, const Retention_Rules& rules,
                           int64_t utc_offset = 0) {
  std::set<std::string> out;
  for (auto& d : decide_retention(sets, rules, utc_offset))
    if (d.keep) out.insert(d.uuid);
  return out;
}

TEST(Retention, RuleSetsOverChainsAcrossMonths) {
  struct Case {
    const char* name;
    Retention_Rules rules;
    std::set<std::string> survivors;
  } cases[] = {
      {"last 1 keeps the newest and its chain", {1, 0, 0, 0}, {"F3", "I3a", "I3b"}},
      {"last 2", {2, 0, 0, 0}, {"F3", "I3a", "I3b"}},
      {"daily 2: one per day of the two newest days", {0, 2, 0, 0}, {"F3", "I3a", "I3b"}},
      {"daily 6: Feb 5's later set by the rule, F2 by the chain",
       {0, 6, 0, 0},
       {"F2", "I2a", "I2b", "I2c", "F3", "I3a", "I3b"}},
      {"weekly 2: W09 and W07", {0, 0, 2, 0}, {"F2", "I2a", "I2b", "I2c", "F3", "I3a", "I3b"}},
      {"weekly 4 reaches W05, whose newest is an incremental of F1",
       {0, 0, 4, 0},
       {"F1", "I1a", "I1b", "F2", "I2a", "I2b", "I2c", "F3", "I3a", "I3b"}},
      {"monthly 3: January's only set is a full, its later incrementals go",
       {0, 0, 0, 3},
       {"F1", "F2", "I2a", "I2b", "I2c", "F3", "I3a", "I3b"}},
      {"rules add up: last 1 and monthly 2",
       {1, 0, 0, 2},
       {"F2", "I2a", "I2b", "I2c", "F3", "I3a", "I3b"}},
      {"more than there is keeps everything",
       {100, 0, 0, 0},
       {"F1", "I1a", "I1b", "F2", "I2a", "I2b", "I2c", "F3", "I3a", "I3b"}},
      {"no rule keeps nothing", {0, 0, 0, 0}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept(history(), c.rules), c.survivors);
  }
}

TEST(Retention, ReasonsNameTheRuleOrTheSetThatNeedsIt) {
  auto sets = history();
  auto decisions = decide_retention(sets, Retention_Rules{1, 0, 0, 3});
  ASSERT_EQ(decisions.size(), sets.size());
  auto reasons = [&](const std::string& uuid) {
    for (auto& d : decisions)
      if (d.uuid == uuid) return d.reasons;
    return std::vector<std::string>();
  };
  EXPECT_EQ(reasons("I3b"), (std::vector<std::string>{"last 1", "monthly 2024-03"}));
  EXPECT_EQ(reasons("F3"), (std::vector<std::string>{"needed by I3b"}));
  EXPECT_EQ(reasons("I2a"), (std::vector<std::string>{"needed by I2c"}));
  EXPECT_EQ(reasons("F1"), (std::vector<std::string>{"monthly 2024-01"}));
  EXPECT_EQ(reasons("I1b"), (std::vector<std::string>{"no rule keeps it"}));
  EXPECT_EQ(decisions[0].uuid, "F1") << "decisions come in the order of the sets";
}

TEST(Retention, EachMachineOnItsOwn) {
  auto sets = history();
  // Machine "b": two fulls on one day; the later one is that day's.
  sets.push_back({"Fb1", "Fb1", "b", at(2024, 2, 5, 8)});
  sets.push_back({"Fb2", "Fb2", "b", at(2024, 2, 5, 20)});
  EXPECT_EQ(kept(sets, Retention_Rules{1, 0, 0, 0}),
            (std::set<std::string>{"F3", "I3a", "I3b", "Fb2"}));
  EXPECT_EQ(kept(sets, Retention_Rules{0, 1, 0, 0}),
            (std::set<std::string>{"F3", "I3a", "I3b", "Fb2"}));
  // A kept incremental keeps only what exists of its chain before it.
  EXPECT_EQ(kept({{"I9", "F9-gone", "c", 100}}, Retention_Rules{1, 0, 0, 0}),
            (std::set<std::string>{"I9"}));
}

TEST(Retention, DaysAreLocalDays) {
  std::vector<Retention_Set> sets = {{"late", "late", "a", at(2024, 3, 1, 23, 30)},
                                     {"early", "early", "a", at(2024, 3, 2, 0, 30)}};
  EXPECT_EQ(kept(sets, Retention_Rules{0, 2, 0, 0}, 0), (std::set<std::string>{"late", "early"}));
  // One hour east of UTC both are on March 2: only the later one is that day's.
  EXPECT_EQ(kept(sets, Retention_Rules{0, 2, 0, 0}, 3600), (std::set<std::string>{"early"}));
  // Equal start times: the one given later is the newer.
  std::vector<Retention_Set> same = {{"x", "x", "a", 50}, {"y", "y", "a", 50}};
  EXPECT_EQ(kept(same, Retention_Rules{1, 0, 0, 0}), (std::set<std::string>{"y"}));
}

}  // namespace
