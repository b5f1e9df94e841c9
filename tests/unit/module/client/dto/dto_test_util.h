// Small helpers shared by the record tests.
#pragma once

#include "json/json_spirit.h"

#include <fstream>
#include <sstream>
#include <string>

namespace dto_test {

inline json_spirit::Object parse(const std::string& text) {
  return json_spirit::read_or_throw(text).get_obj();
}

inline json_spirit::Object fixture(const std::string& name) {
  std::ifstream in(std::string(DTO_FIXTURE_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str());
}

template <typename R>
json_spirit::Object dump(const R& record) {
  json_spirit::Object obj;
  record >> obj;
  return obj;
}

// The text of a dumped record, for whole-object comparisons.
template <typename R>
std::string dump_text(const R& record) {
  return json_spirit::write(json_spirit::Value(dump(record)));
}

}  // namespace dto_test
