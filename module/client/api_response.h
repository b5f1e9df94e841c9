// Responses of CNware calls.
// Error: CNware's error envelope. API_Response: status, headers and the error
// of one exchange; API_Response_T reads one record or a list of records from a
// successful answer; API_Pageable_Response_T reads one page of a paged list.
// Plain data, used by one thread.
#pragma once

#include "host/http/http_message.h"
#include "host/log.h"
#include "json/json_spirit.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cnware {

struct Error {
  int status = 0;
  int code = 0;  // "errorCode"
  std::string error;
  std::string message;
  std::string path;
  std::string exception;

  // True when status is in 200..299.
  explicit operator bool() const { return status >= 200 && status <= 299; }
  // "status: S, error: E, message: M, path: P." when status is set, then
  // "code: C, message: M, exception: X" when code is set; "" when neither.
  std::string str() const;

  // Every key optional.
  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

class API_Response {
 public:
  explicit API_Response(bool recv_body = false) : recv_body_(recv_body) {}
  virtual ~API_Response() = default;

  // Whether the body of a successful answer is wanted.
  bool recv_body() const { return recv_body_; }
  corvanta::HTTP_Response& response() { return rsp_; }
  const corvanta::HTTP_Response& response() const { return rsp_; }
  int status() const { return rsp_.status(); }
  const Error& error() const { return err_; }
  Error& error() { return err_; }

  // Status 200..299: parse_result(body). Otherwise an object body becomes the
  // error (true); any other body gives false.
  bool handle_body(const json_spirit::Value& body);
  // Reads the answer of a successful exchange; the base accepts anything.
  virtual bool parse_result(const json_spirit::Value& body);
  // Whether parse_result needs the body as JSON. The base does not: a 2xx
  // answer whose body is not JSON still succeeds for it.
  virtual bool interprets_body() const { return false; }

 protected:
  bool recv_body_;
  corvanta::HTTP_Response rsp_;
  Error err_;
};

// Logs "Failed to load api response, details: %s.\n".
void log_api_response_failure(const char* details);

// One record (LIST = false) or a list of records (LIST = true), read from the
// whole body or, with a field, from the object or array under that key.
template <typename T, bool LIST = false>
class API_Response_T : public API_Response {
 public:
  using Data = std::conditional_t<LIST, std::vector<T>, T>;

  explicit API_Response_T(const char* field = nullptr) : API_Response(true), field_(field) {}

  Data& get() { return data_; }
  const Data& get() const { return data_; }
  // Replaces target with the data.
  void move(Data& target) { target = std::move(data_); }

  bool interprets_body() const override { return true; }

  bool parse_result(const json_spirit::Value& body) override {
    try {
      if constexpr (LIST) {
        const Array& items = field_ ? json_spirit::object_get_array_or_throw(body.get_obj(), field_)
                                    : body.get_array();
        trans_array_to_throw(data_, items);
        return true;
      } else {
        const Object& obj = field_ ? json_spirit::object_get_object_or_throw(body.get_obj(), field_)
                                   : body.get_obj();
        return data_ << obj;
      }
    } catch (const std::exception& e) {
      log_api_response_failure(e.what());
      return false;
    }
  }

 protected:
  const char* field_;
  Data data_;
};

// Paging figures of the last page read.
class Pageable {
 public:
  virtual ~Pageable() = default;
  uint64_t total() const { return total_; }
  uint64_t page_index() const { return page_idx_; }
  uint64_t page_size() const { return page_size_; }

 protected:
  uint64_t total_ = 0;
  uint64_t page_idx_ = 0;
  uint64_t page_size_ = 0;
};

// Logs "Failed to parse pageable response, error: %s.\n".
void log_pageable_failure(const char* details);

// One page: {"total", "start", "size", "data": [records]}.
template <typename T>
class API_Pageable_Response_T : public API_Response_T<T, true>, public Pageable {
 public:
  API_Pageable_Response_T() : API_Response_T<T, true>(nullptr) {}

  bool parse_result(const json_spirit::Value& body) override {
    const Array* items = nullptr;
    try {
      const Object& obj = body.get_obj();
      total_ = json_spirit::object_get_uint64_or_throw(obj, "total");
      page_idx_ = json_spirit::object_get_uint64_or_throw(obj, "start");
      page_size_ = json_spirit::object_get_uint64_or_throw(obj, "size");
      items = &json_spirit::object_get_array_or_throw(obj, "data");
    } catch (const std::exception& e) {
      log_pageable_failure(e.what());
      return false;
    }
    try {
      trans_array_to_throw(this->data_, *items);
      return true;
    } catch (const std::exception& e) {
      log_api_response_failure(e.what());
      return false;
    }
  }

  // Appends the page's records to target and empties the page.
  void append_move(std::vector<T>& target) {
    if (target.empty()) {
      target.swap(this->data_);
    } else {
      // insert grows the capacity geometrically; reserving the exact size
      // here would move every earlier record again on each page.
      target.insert(target.end(), std::make_move_iterator(this->data_.begin()),
                    std::make_move_iterator(this->data_.end()));
    }
    this->data_.clear();
  }
};

}  // namespace cnware
