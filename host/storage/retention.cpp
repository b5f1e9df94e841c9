/*
 * Groups the sets by machine and orders each group newest first. It then marks each set that a
 * rule keeps with the reasons why; a set whose reasons stay empty goes. Sets kept by a rule then
 * pull in the older sets of their own chain.
 */
#include "host/storage/retention.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace corvanta {

namespace {

enum Period { DAY, WEEK, MONTH };

std::string bucket_of(int64_t t, int64_t utc_offset, Period p) {
  time_t shifted = static_cast<time_t>(t + utc_offset);
  struct tm tm;
  if (!gmtime_r(&shifted, &tm)) return std::to_string(t);
  char buf[32];
  // Labels are equal exactly when times fall in the same period; %G takes the ISO week's year, so
  // days around New Year land in the right week.
  const char* format = p == DAY ? "%Y-%m-%d" : p == WEEK ? "%G-W%V" : "%Y-%m";
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace

std::vector<Retention_Decision> decide_retention(const std::vector<Retention_Set>& sets,
                                                 const Retention_Rules& rules, int64_t utc_offset) {
  std::vector<Retention_Decision> out(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) out[i].uuid = sets[i].uuid;

  std::map<std::string, std::vector<size_t>> machines;
  for (size_t i = 0; i < sets.size(); ++i) machines[sets[i].machine].push_back(i);

  for (auto& m : machines) {
    // Newest first; equal start times keep the given order (later = newer).
    std::vector<size_t> order = m.second;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return sets[a].start_time != sets[b].start_time ? sets[a].start_time > sets[b].start_time
                                                      : a > b;
    });
    for (size_t k = 0; k < order.size() && static_cast<int>(k) < rules.last; ++k)
      out[order[k]].reasons.push_back("last " + std::to_string(k + 1));
    auto by_period = [&](int count, Period p, const char* name) {
      std::string previous;
      int taken = 0;
      for (size_t i : order) {
        if (taken >= count) break;
        std::string b = bucket_of(sets[i].start_time, utc_offset, p);
        // In newest-first order each period's sets are adjacent and its first one met is its
        // newest, so comparing with the previous label is enough.
        if (b == previous) continue;
        previous = b;
        ++taken;
        out[i].reasons.push_back(std::string(name) + " " + b);
      }
    };
    by_period(rules.daily, DAY, "daily");
    by_period(rules.weekly, WEEK, "weekly");
    by_period(rules.monthly, MONTH, "monthly");

    // The chains of the sets the rules keep. Position in order: smaller =
    // newer, so a chain member of set i has a position >= i's.
    std::vector<size_t> position(sets.size());
    for (size_t k = 0; k < order.size(); ++k) position[order[k]] = k;
    std::vector<size_t> kept;
    for (size_t i : order)
      if (!out[i].reasons.empty()) kept.push_back(i);
    // Only sets kept by a rule seed the chain pass, and kept is fixed before it starts. A full
    // set, with an empty incarnation or its own uuid, needs nothing.
    for (size_t i : kept) {
      const std::string& inc = sets[i].incarnation;
      if (inc.empty() || inc == sets[i].uuid) continue;
      for (size_t j : order) {
        if (j == i || position[j] < position[i]) continue;
        if (sets[j].incarnation != inc && sets[j].uuid != inc) continue;
        out[j].reasons.push_back("needed by " + sets[i].uuid);
      }
    }
  }
  for (auto& d : out) {
    d.keep = !d.reasons.empty();
    if (!d.keep) d.reasons.push_back("no rule keeps it");
  }
  return out;
}

}  // namespace corvanta
