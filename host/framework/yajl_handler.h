// Streaming JSON for job definitions: a parser is a YAJL_Handler called once
// per parser event; feed_yajl_handler() drives one over a text; JSON_Parser
// is the handler that builds a json_spirit::Value; parsers are made by
// creator services (Object_Creator_T) loaded from a svc.conf.
//
// A handler is used by one thread at a time; feed_yajl_handler() is
// reentrant (it keeps no state between calls).
#pragma once

#include "json/read_write.h"
#include "json/value.h"

#include <ace/Service_Object.h>
#include <yajl/yajl_gen.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

class YAJL_Handler;
bool feed_yajl_handler(const std::string& text, YAJL_Handler& handler, std::string& error,
                       int max_depth);

// Base of a streaming JSON parser. Each event returns true to go on; false
// stops the parse (reason() may say why). The number event gets the token's
// text; its default reads it as read() does and passes it on as an integer
// (one that fits a signed 64-bit value) or a double (anything else, also an
// integer above INT64_MAX), so a handler overrides either the number event
// or the integer and double events. The other defaults accept and ignore.
class YAJL_Handler {
 public:
  virtual ~YAJL_Handler() = default;

  virtual bool handle_null_i() { return true; }
  virtual bool handle_boolean_i(bool) { return true; }
  virtual bool handle_integer_i(long long) { return true; }
  virtual bool handle_double_i(double) { return true; }
  virtual bool handle_number_i(std::string_view text);
  virtual bool handle_string_i(std::string_view) { return true; }
  virtual bool handle_start_map_i() { return true; }
  virtual bool handle_map_key_i(std::string_view) { return true; }
  virtual bool handle_end_map_i() { return true; }
  virtual bool handle_start_array_i() { return true; }
  virtual bool handle_end_array_i() { return true; }

  // Why the last event returned false; empty when it did not say.
  const std::string& reason() const { return reason_; }

 protected:
  // Records why and returns false: `return stop("...")` in an event.
  bool stop(std::string why) {
    reason_ = std::move(why);
    return false;
  }

 private:
  friend bool feed_yajl_handler(const std::string&, YAJL_Handler&, std::string&, int);
  std::string reason_;
};

// Drives yajl over text and calls handler event by event. True when the text
// is exactly one JSON value and every event returned true. Otherwise false
// with error set to "parse error at line L, column C (byte B): reason": yajl's
// reason for malformed text; for a refused event the handler's reason (or
// "stopped by the parser"), at the token it refused. Containers nested
// deeper than max_depth (1..json_spirit::MAX_DEPTH; others mean MAX_INPUT_DEPTH)
// are refused before the handler sees them. Strings must be valid UTF-8;
// comments are refused. The event that completes the document (the end of
// the top-level container, or a top-level scalar) comes only once the whole
// text has been checked: after malformed or trailing bytes it never comes.
bool feed_yajl_handler(const std::string& text, YAJL_Handler& handler, std::string& error,
                       int max_depth = json_spirit::MAX_INPUT_DEPTH);

// A handler that builds the value of the text: numbers keep the reader's
// rules (exact 64-bit integers, reals to the nearest double), of repeated
// keys the last one stays, nesting deeper than MAX_INPUT_DEPTH is refused.
// The finished value is moved into the target given to result() at the
// event that completes the document, so a text that fails leaves the target
// as it was; without a target the value is built and dropped. After a
// failed parse call result() again before the next. Not copyable: parsers
// built on it keep it by value.
class JSON_Parser : public YAJL_Handler {
 public:
  JSON_Parser() = default;
  explicit JSON_Parser(json_spirit::Value& target) : target_(&target) {}
  JSON_Parser(const JSON_Parser&) = delete;
  JSON_Parser& operator=(const JSON_Parser&) = delete;

  // Where the value goes; starts a new parse.
  void result(json_spirit::Value& target);
  // True once a whole value went to the target.
  bool done() const { return done_; }

  // Containers open at this event: 0 at the top level, 1 for a member of
  // the top-level object (or element of the top-level array), and so on.
  int levels() const { return static_cast<int>(frames_.size()); }
  // The key of the member being read in the innermost open object (after its
  // value ended, still that key until the next one); empty in an array or
  // at the top level.
  const std::string& key() const;

  bool handle_null_i() override;
  bool handle_boolean_i(bool value) override;
  bool handle_integer_i(long long value) override;
  bool handle_double_i(double value) override;
  bool handle_number_i(std::string_view text) override;
  bool handle_string_i(std::string_view text) override;
  bool handle_start_map_i() override;
  bool handle_map_key_i(std::string_view key) override;
  bool handle_end_map_i() override;
  bool handle_start_array_i() override;
  bool handle_end_array_i() override;

 private:
  struct Frame {
    bool object;
    json_spirit::Object members;  // appended unsorted, sorted on close
    json_spirit::Array elements;
    std::string key;  // the current member's key (objects)
  };
  bool add(json_spirit::Value value);
  bool open(bool object);
  bool close(bool object);

  json_spirit::Value* target_ = nullptr;
  std::vector<Frame> frames_;
  bool done_ = false;
};

// Base of a service that makes parsers (or other objects) of type T: loaded
// from a svc.conf (init/fini as any service object), then create() makes one
// (null on failure, errno set) and destroy() releases what create() made.
// create() and destroy() must be thread-safe: every job thread may call them.
template <typename T>
class Object_Creator_T : public ACE_Service_Object {
 public:
  ~Object_Creator_T() override = default;
  int init(int, ACE_TCHAR*[]) override { return 0; }
  int fini() override { return 0; }
  virtual T* create() = 0;
  virtual void destroy(T* object) = 0;
};

// Writes value through the generator at its current place (the top level, a
// map value or an array element) as json_spirit::write() would; secure
// strings are written as plain strings. yajl_gen_status_ok on success,
// otherwise the generator's refusal (for example a value where a map key is
// due, or nesting past yajl's limit).
yajl_gen_status yajl_gen_value(yajl_gen generator, const json_spirit::Value& value);

}  // namespace corvanta
