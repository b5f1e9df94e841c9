/*
 * Builds query conditions as key to string-value pairs, where filter adds a key or comma-appends
 * to an existing one and merge overwrites; shared default conditions for listing and querying are
 * defined as constants.
 */
#include "module/client/condition.h"

namespace cnware {

Condition& Condition::filter(const std::string& key, const std::string& value) {
  auto it = cond_.find(key);
  // Example: filter("poolId","a") then filter("poolId","b") leaves poolId as "a,b".
  if (it == cond_.end())
    cond_.emplace(key, value);
  else
    it->second.append(",").append(value);
  return *this;
}

Condition& Condition::merge(const Condition& other) {
  for (auto& p : other.cond_) cond_[p.first] = p.second;
  return *this;
}

const Condition DEFAULT_LIST_CLUSTER_COND{{"needPoolName", "true"}};

const Condition DEFAULT_LIST_HOST_COND{{"needPoolName", "true"},
                                       {"needClusterName", "true"},
                                       {"needHostRate", "true"},
                                       {"needStorageRate", "true"}};

// Copy-initialized after DEFAULT_LIST_HOST_COND in the same file, so it gets the filled defaults.
const Condition DEFAULT_QUERY_HOST_COND = DEFAULT_LIST_HOST_COND;

const Condition DEFAULT_QUERY_DOMAIN_COND{
    {"domainFlag", "3"},      {"needPoolName", "true"},    {"needClusterName", "true"},
    {"needHostName", "true"}, {"needVpcId", "true"},       {"needInterface", "true"},
    {"needDiskInfo", "true"}, {"needMonitorInfo", "true"}, {"needToolsAndRuntime", "true"}};

const Condition DEFAULT_DELETE_DOMAIN_COND{{"isNowDo", "true"}};

}  // namespace cnware
