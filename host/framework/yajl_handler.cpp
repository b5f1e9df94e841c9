/*
 * Turns yajl's parse callbacks into YAJL_Handler events, and builds json_spirit values from those
 * events. feed_yajl_handler puts a Feed on the stack and passes it as the context to
 * json_spirit::parse_with_callbacks. Each on_* callback forwards to the Feed, which tracks nesting
 * depth, refuses containers past max_depth, and holds back the event that completes the top-level
 * value; finish() delivers that event once the whole text has parsed. JSON_Parser is one such
 * handler: it keeps a stack of Frames, one per open container, and add() puts each finished value
 * into the innermost frame or, with none open, into the target.
 */
#include "host/framework/yajl_handler.h"

#include "json/yajl_events.h"

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Reads the token with the same reader JSON_Parser uses. SIGNED goes on as an integer; UNSIGNED,
// which only arises above the signed range, is converted to a double; REAL breaks out to the
// double event after the switch.
bool YAJL_Handler::handle_number_i(std::string_view text) {
  json_spirit::Number n;
  std::string why;
  if (!json_spirit::read_number(text, n, why)) return stop(std::move(why));
  switch (n.kind) {
    case json_spirit::Number::SIGNED:
      return handle_integer_i(n.i);
    case json_spirit::Number::UNSIGNED:
      return handle_double_i(static_cast<double>(n.u));
    case json_spirit::Number::REAL:
      break;
  }
  return handle_double_i(n.d);
}

// ---- driving a handler

namespace {

// The events of one text. The event that completes the top-level value (a
// scalar, or the close of the top-level container) is held back until yajl
// has seen the whole text: a handler never takes a document as finished when
// trailing bytes make the text invalid.
struct Feed {
  // Which top-level event is being held back; NONE means nothing is held, so finish() has nothing
  // to deliver.
  enum Last { NONE, NUL, BOOLEAN, NUMBER, STRING, END_MAP, END_ARRAY };

  Feed(std::string_view t, YAJL_Handler& h, int max) : text(t), handler(h), max_depth(max) {}

  std::string_view text;
  YAJL_Handler& handler;
  int max_depth;
  int depth = 0;
  // Set by the events below (have_value when the top-level value is complete, why and at when an
  // event stops) and handed with the text to parse_with_callbacks.
  json_spirit::Parse_Progress progress;
  Last last = NONE;
  // The held event's data is copied into owned storage, because finish() delivers it after the
  // callback that passed the view has returned.
  bool last_bool = false;
  std::string last_text;

  // The outcome of one handler event; at: the token's offset when known.
  int after(bool ok, size_t at = SIZE_MAX) {
    // Returns 1 to let yajl go on and 0 to stop it; on stop it records the handler's reason (or a
    // generic text) and the token offset for the error message.
    if (ok) return 1;
    progress.why = handler.reason().empty() ? "stopped by the parser" : handler.reason();
    progress.at = at;
    return 0;
  }
  // A scalar: held back at the top level.
  int scalar(Last kind, bool b, std::string_view s, size_t at = SIZE_MAX) {
    // At depth 0 a scalar is the whole document, so it is held, not delivered: for the text "42",
    // hold(NUMBER, "42") runs here and the handler sees the number only in finish().
    if (depth == 0) return hold(kind, b, s);
    return after(deliver(kind, b, s), at);
  }
  int hold(Last kind, bool b, std::string_view s) {
    last = kind;
    last_bool = b;
    last_text.assign(s.data(), s.size());
    progress.have_value = true;
    return 1;
  }
  bool deliver(Last kind, bool b, std::string_view s) {
    switch (kind) {
      case NUL:
        return handler.handle_null_i();
      case BOOLEAN:
        return handler.handle_boolean_i(b);
      case NUMBER:
        return handler.handle_number_i(s);
      case STRING:
        return handler.handle_string_i(s);
      case END_MAP:
        return handler.handle_end_map_i();
      case END_ARRAY:
        return handler.handle_end_array_i();
      case NONE:
        break;
    }
    return true;
  }
  // After the whole text parsed: the held-back event.
  bool finish() { return last == NONE || deliver(last, last_bool, last_text); }

  int open(bool map) {
    // The limit is checked before the handler is told, so a too-deep container never reaches
    // handle_start_*. With max_depth 2, "[[[" passes at depths 0 and 1 and stops at the third '['.
    if (depth >= max_depth) {
      progress.why = "nesting deeper than " + std::to_string(max_depth) + " levels";
      return 0;
    }
    ++depth;
    return after(map ? handler.handle_start_map_i() : handler.handle_start_array_i());
  }
  int close(bool map) {
    // The decrement comes first: closing the top-level container brings depth to 0, and that end
    // event is held like a top-level scalar.
    if (--depth == 0) return hold(map ? END_MAP : END_ARRAY, false, {});
    return after(deliver(map ? END_MAP : END_ARRAY, false, {}));
  }
  size_t offset(const void* s, size_t n) const {
    return json_spirit::token_offset(text, static_cast<const char*>(s), n);
  }
};

// Recovers the Feed that feed_yajl_handler passed as yajl's context pointer.
Feed& F(void* ctx) {
  return *static_cast<Feed*>(ctx);
}
std::string_view view(const unsigned char* s, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(s), n);
}

int on_null(void* ctx) {
  return F(ctx).scalar(Feed::NUL, false, {});
}
int on_bool(void* ctx, int b) {
  return F(ctx).scalar(Feed::BOOLEAN, b != 0, {});
}
int on_number(void* ctx, const char* s, size_t n) {
  // Only numbers get an offset, computed from where the token lies in the text; a stop at any
  // other event leaves at as SIZE_MAX.
  return F(ctx).scalar(Feed::NUMBER, false, std::string_view(s, n), F(ctx).offset(s, n));
}
int on_string(void* ctx, const unsigned char* s, size_t n) {
  return F(ctx).scalar(Feed::STRING, false, view(s, n));
}
int on_start_map(void* ctx) {
  return F(ctx).open(true);
}
int on_map_key(void* ctx, const unsigned char* s, size_t n) {
  // Keys are passed straight on: a key never completes the document, so nothing needs holding.
  return F(ctx).after(F(ctx).handler.handle_map_key_i(view(s, n)));
}
int on_end_map(void* ctx) {
  return F(ctx).close(true);
}
int on_start_array(void* ctx) {
  return F(ctx).open(false);
}
int on_end_array(void* ctx) {
  return F(ctx).close(false);
}

// The yajl_callbacks fields are positional. The two nullptrs fill the integer and double slots, so
// yajl reports every number as text through on_number.
const yajl_callbacks CALLBACKS = {on_null,    on_bool,        nullptr,      nullptr,
                                  on_number,  on_string,      on_start_map, on_map_key,
                                  on_end_map, on_start_array, on_end_array};

}  // namespace

bool feed_yajl_handler(const std::string& text, YAJL_Handler& handler, std::string& error,
                       int max_depth) {
  // A max_depth below 1 or above MAX_DEPTH is not an error; it falls back to MAX_INPUT_DEPTH.
  if (max_depth < 1 || max_depth > json_spirit::MAX_DEPTH) max_depth = json_spirit::MAX_INPUT_DEPTH;
  // Cleared so that a reason left from an earlier parse is not reported for this one.
  handler.reason_.clear();
  Feed feed(text, handler, max_depth);
  std::string why;
  // Malformed text or a refused event: the parser's message becomes the error, and a held event is
  // dropped undelivered.
  if (!json_spirit::parse_with_callbacks(text, CALLBACKS, &feed, feed.progress, &why)) {
    error = std::move(why);
    return false;
  }
  // The text is valid, so the held event goes out now; if the handler refuses it, the error points
  // at the last token.
  if (feed.finish()) return true;
  error = json_spirit::parse_error_text(
      text, json_spirit::last_token_offset(text),
      handler.reason().empty() ? "stopped by the parser" : handler.reason());
  return false;
}

// ---- building a value

void JSON_Parser::result(Value& target) {
  // Resets the frame stack and done_, so a parser left mid-document by a failed parse starts
  // clean.
  target_ = &target;
  frames_.clear();
  done_ = false;
}

const std::string& JSON_Parser::key() const {
  static const std::string none;
  // A static empty string lets a reference be returned when no object frame is open.
  return frames_.empty() || !frames_.back().object ? none : frames_.back().key;
}

bool JSON_Parser::add(Value value) {
  // No open container: this value is the whole document and is moved into the target, if one was
  // given.
  if (frames_.empty()) {
    if (target_) *target_ = std::move(value);
    done_ = true;
    return true;
  }
  Frame& f = frames_.back();
  if (f.object)
    f.members.append_unsorted(f.key, std::move(value));
  else
    f.elements.push_back(std::move(value));
  return true;
}

bool JSON_Parser::open(bool object) {
  // This cap is always MAX_INPUT_DEPTH, whatever max_depth was given to feed_yajl_handler; that
  // limit counts the same levels before this handler is called.
  if (frames_.size() >= static_cast<size_t>(json_spirit::MAX_INPUT_DEPTH))
    return stop("nesting deeper than " + std::to_string(json_spirit::MAX_INPUT_DEPTH) + " levels");
  // Opening a new top-level container clears the done_ left by a previous document.
  if (frames_.empty()) done_ = false;
  frames_.emplace_back();
  frames_.back().object = object;
  return true;
}

bool JSON_Parser::close(bool object) {
  // A handler can be fed by any caller, so an end event must match the innermost open container;
  // otherwise it stops instead of popping an empty or wrong frame.
  if (frames_.empty() || frames_.back().object != object)
    return stop(object ? "end of an object that is not open" : "end of an array that is not open");
  // The frame is moved out before popping, because add() then writes into the parent frame, which
  // is the new back of the vector.
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  if (!object) return add(Value(std::move(f.elements)));
  f.members.finish();
  return add(Value(std::move(f.members)));
}

bool JSON_Parser::handle_null_i() {
  return add(Value());
}
bool JSON_Parser::handle_boolean_i(bool value) {
  return add(Value(value));
}
bool JSON_Parser::handle_integer_i(long long value) {
  return add(Value(value));
}
bool JSON_Parser::handle_double_i(double value) {
  return add(Value(value));
}
bool JSON_Parser::handle_number_i(std::string_view text) {
  json_spirit::Number n;
  std::string why;
  if (!json_spirit::read_number(text, n, why)) return stop(std::move(why));
  // n.value() keeps the reader's own number rules, instead of the base class's split into integer
  // and double events.
  return add(n.value());
}
bool JSON_Parser::handle_string_i(std::string_view text) {
  return add(Value(text));
}
bool JSON_Parser::handle_start_map_i() {
  return open(true);
}
bool JSON_Parser::handle_map_key_i(std::string_view key) {
  if (frames_.empty() || !frames_.back().object) return stop("a map key outside an object");
  // Overwrites the previous key, so key() reports the last key seen until the next one arrives.
  frames_.back().key.assign(key.data(), key.size());
  return true;
}
bool JSON_Parser::handle_end_map_i() {
  return close(true);
}
bool JSON_Parser::handle_start_array_i() {
  return open(false);
}
bool JSON_Parser::handle_end_array_i() {
  return close(false);
}

yajl_gen_status yajl_gen_value(yajl_gen generator, const Value& value) {
  return json_spirit::generate(generator, value);
}

}  // namespace corvanta
