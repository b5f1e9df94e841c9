// Request parameters of CNware calls.
// Condition: filter and paging pairs sent in the query string.
// Query_Params: filter and paging parameters sent as a JSON body.
// The DEFAULT_*_COND conditions are built once when the module loads and never
// change. Plain data, not synchronised (the defaults are read-only).
#pragma once

#include "json/json_spirit.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace cnware {

class Condition {
 public:
  using Map = std::map<std::string, std::string>;

  Condition() = default;
  Condition(std::initializer_list<std::pair<const std::string, std::string>> pairs)
      : cond_(pairs) {}

  // "limit", "start", "size", "offset" = decimal text of n.
  Condition& limit(uint64_t n) { return set("limit", std::to_string(n)); }
  Condition& start(uint64_t n) { return set("start", std::to_string(n)); }
  Condition& size(uint64_t n) { return set("size", std::to_string(n)); }
  Condition& offset(uint64_t n) { return set("offset", std::to_string(n)); }
  // "sort" = key and "order" = "asc" / "desc".
  Condition& asc_by(const std::string& key) { return set("sort", key).set("order", "asc"); }
  Condition& desc_by(const std::string& key) { return set("sort", key).set("order", "desc"); }
  // Adds key = value; a key filtered again gets "," and the value appended.
  Condition& filter(const std::string& key, const std::string& value);
  // A copy of this condition with key filtered by value.
  Condition with(const std::string& key, const std::string& value) const {
    Condition c = *this;
    c.filter(key, value);
    return c;
  }
  // Copies every pair of other, replacing equal keys.
  Condition& merge(const Condition& other);
  Condition& set(const std::string& key, const std::string& value) {
    cond_[key] = value;
    return *this;
  }

  bool empty() const { return cond_.empty(); }
  const Map& get_cond() const { return cond_; }

 private:
  Map cond_;
};

class Query_Params {
 public:
  // "start" and "size" as JSON strings holding the decimal text of n.
  Query_Params& start(uint64_t n) {
    params_.set("start", json_spirit::Value(std::to_string(n)));
    return *this;
  }
  Query_Params& size(uint64_t n) {
    params_.set("size", json_spirit::Value(std::to_string(n)));
    return *this;
  }
  // Any JSON value under key (replacing a previous one).
  Query_Params& filter(const std::string& key, json_spirit::Value value) {
    params_.set(key, std::move(value));
    return *this;
  }
  void clear() { params_.clear(); }
  const json_spirit::Object& get() const { return params_; }
  // Dumps the parameters unchanged.
  void operator>>(json_spirit::Object& obj) const { obj = params_; }

 private:
  json_spirit::Object params_;
};

extern const Condition DEFAULT_LIST_CLUSTER_COND;
extern const Condition DEFAULT_LIST_HOST_COND;
extern const Condition DEFAULT_QUERY_HOST_COND;
extern const Condition DEFAULT_QUERY_DOMAIN_COND;
extern const Condition DEFAULT_DELETE_DOMAIN_COND;

}  // namespace cnware
