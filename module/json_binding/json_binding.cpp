/*
 * Implements the binding's out-of-line helpers: JSON Pointer lookups from an extractor's movable
 * root, value-replacing object and array helpers, secret reading and load-failure logging. Every
 * lookup goes through resolve(), which checks the broken state left by a failed chroot, the path's
 * parse and the value's kind before a target is written.
 */
#include "module/json_binding/json_binding.h"

#include "host/log.h"

#include <string>

namespace json_spirit {

namespace {
bool is_text(const Value& v) {
  return v.type() == str_type || v.type() == secure_str_type;
}
bool any_value(const Value&) {
  return true;
}
}  // namespace

void Pointer_Extractor::raise(std::string_view path) const {
  // The message joins the current root's path and the relative one, e.g. root "/data" and path
  // "/taskId" report '/data/taskId'.
  throw std::domain_error("JSON Pointer path '" + root_path_ + std::string(path) +
                          "' not exist in JSON!");
}

const Value* Pointer_Extractor::resolve(std::string_view path, int flags,
                                        bool (*accept)(const Value&)) {
  bool throwing = (flags & FG_THROW) != 0;
  // While broken, no lookup is answered, even one whose path would resolve.
  if (broken()) {
    if (throwing) raise(path);
    return nullptr;
  }
  const Value* v = nullptr;
  JSON_Pointer::Path p;
  // An unparsable path, like an absent one, leaves v null.
  if (JSON_Pointer::path(path, p))
    v = root_ ? JSON_Pointer::get(*root_, p) : JSON_Pointer::get(doc_, p);
  if (!v || !accept(*v)) {
    if (throwing) raise(path);
    return nullptr;
  }
  return v;
}

Pointer_Extractor& Pointer_Extractor::operator()(std::string_view path, std::string& target,
                                                 int flags) {
  if (const Value* v = resolve(path, flags, is_text)) target.assign(v->get_text());
  return *this;
}

Pointer_Extractor& Pointer_Extractor::operator()(std::string_view path, const char*& target,
                                                 int flags) {
  // The pointer aims into the document's own string, so it stays valid only while that value lives
  // unchanged.
  if (const Value* v = resolve(path, flags, is_text))
    target = v->type() == str_type ? v->get_str().c_str() : v->get_secure_str().c_str();
  return *this;
}

Pointer_Extractor& Pointer_Extractor::operator()(std::string_view path, const Value*& target,
                                                 int flags) {
  if (const Value* v = resolve(path, flags, any_value)) target = v;
  return *this;
}

// A failed chroot never throws; it only marks the extractor broken.
Pointer_Extractor& Pointer_Extractor::chroot(std::string_view path, int /*flags*/) {
  const Value* v = nullptr;
  JSON_Pointer::Path p;
  // Paths resolve from the current root, so chroots nest: "/data" then "/items/0" gives root_path_
  // "/data/items/0".
  if (JSON_Pointer::path(path, p))
    v = root_ ? JSON_Pointer::get(*root_, p) : JSON_Pointer::get(doc_, p);
  if (v) {
    root_ = v;
    root_path_ += std::string(path);
    flags_ &= ~FG_BRK_UNT_CHROOT;
  } else {
    flags_ |= FG_BRK_UNT_CHROOT;
  }
  return *this;
}

Object& to_object(Value& value) {
  if (value.type() != obj_type) value = Value(Object());
  return value.get_obj();
}

Object& to_new_object(Value& value) {
  value = Value(Object());
  return value.get_obj();
}

Array& to_array(Value& value) {
  if (value.type() != array_type) value = Value(Array());
  return value.get_array();
}

Array& to_new_array(Value& value) {
  value = Value(Array());
  return value.get_array();
}

void params_to_object(Value& value, std::string_view key, Array array) {
  Object o;
  o.set(key, Value(std::move(array)));
  value = Value(std::move(o));
}

}  // namespace json_spirit

namespace cnware {

bool load_secret(const Value& value, json_spirit::Secure_String& password) {
  if (value.type() == json_spirit::str_type) {
    const std::string& text = value.get_str();
    password.assign(text.data(), text.size());
  } else if (value.type() == json_spirit::secure_str_type) {
    password = value.get_secure_str();
  } else {
    VLOG_ERROR("Invalid secret value type: %d.\n", static_cast<int>(value.type()));
    return false;
  }
  return true;
}

void log_load_failure(const char* file, int line, const char* message, const char* details) {
  ::corvanta::log_init();
  ACE_Log_Msg* m = ACE_Log_Msg::instance();
  m->conditional_set(file, line, 0, 0);
  std::string fmt = std::string("%N:%l: ") + message;
  // message becomes part of the format, and its %s receives details.
  m->log(LM_ERROR, fmt.c_str(), details);
}

}  // namespace cnware
