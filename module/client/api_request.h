// API_Request: one CNware HTTP request (method, path, query parameters,
// headers, optional JSON body). API_Request_Ref builds the body from a record
// or a list of records. Plain data, used by one thread.
#pragma once

#include "host/http/http_message.h"
#include "json/json_spirit.h"
#include "module/json_binding/json_binding.h"

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace cnware {

class API_Request {
 public:
  API_Request() = default;
  API_Request(int method, const std::string& uri);
  virtual ~API_Request() = default;

  // A number outside 0..11 is ignored.
  void method(int n);
  int method() const { return req_.method(); }
  // Refuses a null or empty path (failed check).
  bool uri(const char* uri);
  bool uri(const std::string& uri) { return this->uri(uri.c_str()); }
  const std::string& uri() const { return req_.path(); }

  // Stores the pair percent-encoded; a name added again replaces its value.
  // Refuses a null or empty name or a null value (failed check).
  bool add_parameter(const char* name, const char* value);
  bool add_parameter(const std::string& name, const std::string& value) {
    return add_parameter(name.c_str(), value.c_str());
  }
  // Adds each pair in key order; stops at the first refusal.
  bool add_parameters(const std::map<std::string, std::string>& params);
  const std::map<std::string, std::string>& parameters() const { return params_; }

  bool add_header(int number, const std::string& value) { return req_.set_header(number, value); }
  bool add_header(const std::string& name, const std::string& value) {
    return req_.set_header(name, value);
  }
  // Overwrites and removes a header that held a secret.
  void wipe_header(const std::string& name) { req_.wipe_header(name); }

  // Stores the body; false (nothing stored) for a null value.
  bool body(const json_spirit::Value& value);
  bool body(json_spirit::Value&& value);
  const json_spirit::Value& body() const { return body_; }
  bool has_body() const { return !body_.is_null(); }

  // A method and a path are set.
  bool valid() const {
    return req_.method() != corvanta::HTTP_Request::HTTP_NONE && !uri().empty();
  }

  // The platform request with the query string built from the parameters:
  // name=value pairs in key order joined by "&".
  corvanta::HTTP_Request& request();

 protected:
  corvanta::HTTP_Request req_;
  std::map<std::string, std::string> params_;
  json_spirit::Value body_;
};

// A request whose body is a record (LIST = false: the object it dumps into) or
// a list of records (LIST = true: the array of the dumped elements, or, with a
// field name, {field: that array}).
template <typename T, bool LIST = false>
class API_Request_Ref : public API_Request {
 public:
  using Data = std::conditional_t<LIST, std::vector<T>, T>;

  API_Request_Ref(int method, const std::string& uri, const Data& data, const char* field = nullptr)
      : API_Request(method, uri) {
    if constexpr (LIST) {
      Array items = dump_items(data);
      if (field)
        json_spirit::params_to_object(body_, field, std::move(items));
      else
        body_ = json_spirit::Value(std::move(items));
    } else {
      (void)field;
      data >> json_spirit::to_new_object(body_);
    }
  }
};

}  // namespace cnware
