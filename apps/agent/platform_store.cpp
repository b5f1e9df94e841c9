/*
 * Keeps the agent's platform records in memory and in a JSON file holding a "platforms" array, all
 * under mutex_. open reads the file once, and a missing file means no records. add_i and remove
 * build the next array, write it in full with write_file_atomic and swap it into records_ only
 * after the write succeeds, so memory and file agree after a failure. Lookups go by uuid first,
 * then by name. Records handed out by add_i, list or remove have their passwords removed, while
 * find returns them whole.
 */
#include "apps/agent/platform_store.h"

#include "host/framework/file_util.h"
#include "host/framework/path_conf.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Builds a random version 4 UUID in the RFC 4122 layout: byte 6 gets the version nibble 4 and byte
// 8 the variant bits 10. The text is 36 characters, plus the terminating NUL in out.
std::string make_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return out;
}

namespace {

// Length is counted in bytes, so 128 is a byte limit. Bytes below 0x20 and 0x7f are refused, while
// bytes from 0x80 up pass, which lets UTF-8 names through.
bool printable_name(const std::string& s) {
  return !s.empty() && s.size() <= 128 &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A required non-empty string; error names the key.
bool need_string(const Object& o, const char* key, std::string& out, std::string& error,
                 const std::string& where) {
  // A missing, non-string or empty value fails alike; where prefixes the message, e.g. "storage 2:
  // 'name' must be a non-empty string".
  const std::string* s = json_spirit::object_get_str(o, key);
  if (!s || s->empty()) {
    error = where + "'" + key + "' must be a non-empty string";
    return false;
  }
  out = *s;
  return true;
}

// Works on a copy, removing the top-level password and the password of each entry in storages.
Object without_passwords(const Object& record) {
  Object o = record;
  o.erase("password");
  if (const Array* storages = json_spirit::object_get_array(o, "storages")) {
    Array clean;
    for (auto& s : *storages) {
      Object so = s.get_obj();
      so.erase("password");
      clean.push_back(std::move(so));
    }
    o.set("storages", std::move(clean));
  }
  return o;
}

}  // namespace

bool Platform_Store::open(const std::string& file, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = file;
  // Records are cleared before anything else, so a failed open leaves the store empty.
  records_.clear();
  // The parent directory is made with mode 0700 first; a path without a slash skips this.
  size_t slash = file.rfind('/');
  if (slash != std::string::npos && !Path_Conf::make_dirs(file.substr(0, slash), 0700)) {
    error = "cannot create the directory of '" + file + "'";
    return false;
  }
  std::string text;
  if (!read_all(file, text, false)) {
    // A missing file is not an error: the store starts empty, and the file is first written by the
    // next successful save.
    if (errno == ENOENT) return true;
    error = "cannot read '" + file + "': " + strerror(errno);
    return false;
  }
  Value v;
  std::string perr;
  const Array* records = nullptr;
  if (!json_spirit::read(text, v, &perr) || v.type() != json_spirit::obj_type ||
      !(records = json_spirit::object_get_array(v.get_obj(), "platforms"))) {
    error = "'" + file + "' is damaged: " + (perr.empty() ? "no \"platforms\" array" : perr);
    return false;
  }
  // A bad record is skipped with a warning instead of failing the open, so the rest of the file
  // still loads. Because skipped records never enter records_, the next save leaves them out of
  // the file.
  for (auto& r : *records) {
    // Every record needs its uuid and name to be found again.
    if (r.type() != json_spirit::obj_type || !json_spirit::object_get_str(r.get_obj(), "uuid") ||
        !json_spirit::object_get_str(r.get_obj(), "name")) {
      VLOG_WARNING("Skipping a platform record without uuid or name in '%s'\n", file.c_str());
      continue;
    }
    records_.push_back(r);
  }
  return true;
}

// Writes the given array, not records_; callers swap it in only after this returns true.
bool Platform_Store::save(const Array& records, std::string& error) {
  Object doc;
  doc.set("platforms", records);
  // Only complete text reaches the file: a document that cannot be written
  // leaves the previous file as it was.
  std::string text;
  if (!json_spirit::write(Value(std::move(doc)), text, json_spirit::PRETTY_PRINT)) {
    error = "the platform records nest deeper than " + std::to_string(json_spirit::MAX_DEPTH) +
            " levels and cannot be stored";
    return false;
  }
  text += "\n";
  if (!write_file_atomic(file_, text, 0600)) {
    error = "cannot write the platform records";
    return false;
  }
  return true;
}

// The caller holds mutex_. The pointer points into records_ and stays valid only while records_ is
// unchanged. A uuid match anywhere wins over a name match.
const Object* Platform_Store::find_i(const std::string& key) const {
  for (auto& r : records_) {
    const Object& o = r.get_obj();
    const std::string* uuid = json_spirit::object_get_str(o, "uuid");
    if (uuid && *uuid == key) return &o;
  }
  for (auto& r : records_) {
    const Object& o = r.get_obj();
    const std::string* name = json_spirit::object_get_str(o, "name");
    if (name && *name == key) return &o;
  }
  return nullptr;
}

// Copies the record with its passwords, unlike list and the results of add_i and remove.
bool Platform_Store::find(const std::string& key, Object& record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Object* o = find_i(key);
  if (!o) return false;
  record = *o;
  return true;
}

bool Platform_Store::add_i(const Object& params,
                           const std::function<bool(const std::string&)>& check_secret,
                           Object& added, std::string& error) {
  Object rec;
  std::string name, host, username, password;
  // All validation runs before the lock is taken; only the duplicate check and the save hold it.
  if (!need_string(params, "name", name, error, "") ||
      !need_string(params, "host", host, error, "") ||
      !need_string(params, "username", username, error, "") ||
      !need_string(params, "password", password, error, ""))
    return false;
  if (!printable_name(name)) {
    error = "'name' must be 1 to 128 printable characters";
    return false;
  }
  // Port defaults to 443 and must be a JSON integer, so 443.0 or "443" is refused.
  int64_t port = 443;
  if (const Value* p = json_spirit::object_get_value(params, "port")) {
    if (p->type() != json_spirit::int_type || p->get_int64() < 1 || p->get_int64() > 65535) {
      error = "'port' must be an integer from 1 to 65535";
      return false;
    }
    port = p->get_int64();
  }
  bool ssl = true;
  if (const Value* s = json_spirit::object_get_value(params, "ssl")) {
    if (s->type() != json_spirit::bool_type) {
      error = "'ssl' must be true or false";
      return false;
    }
    ssl = s->get_bool();
  }
  // The top-level password must always pass check_secret.
  if (!check_secret(password)) {
    error = "the password is not encrypted for this agent's key (see agent.pubkey)";
    return false;
  }
  Array storages;
  if (const Value* sv = json_spirit::object_get_value(params, "storages")) {
    if (sv->type() != json_spirit::array_type) {
      error = "'storages' must be an array";
      return false;
    }
    size_t index = 0;
    for (auto& e : sv->get_array()) {
      std::string where = "storage " + std::to_string(++index) + ": ";
      if (e.type() != json_spirit::obj_type) {
        error = where + "must be an object";
        return false;
      }
      const Object& so = e.get_obj();
      Object s;
      std::string v;
      for (const char* key : {"storage_uuid", "name", "type", "username"}) {
        if (!need_string(so, key, v, error, where)) return false;
        s.set(key, v);
      }
      // A storage password is optional, and an empty string is kept without the check.
      if (const Value* pw = json_spirit::object_get_value(so, "password")) {
        if (pw->type() != json_spirit::str_type ||
            (!pw->get_str().empty() && !check_secret(pw->get_str()))) {
          error = where + "the key is not encrypted for this agent's key (see agent.pubkey)";
          return false;
        }
        s.set("password", *pw);
      }
      Object attrs;
      if (const Value* a = json_spirit::object_get_value(so, "extended_attrs")) {
        if (a->type() != json_spirit::obj_type) {
          error = where + "'extended_attrs' must be an object";
          return false;
        }
        attrs = a->get_obj();
      }
      s.set("extended_attrs", std::move(attrs));
      storages.push_back(std::move(s));
    }
  }
  // Only the listed keys are kept, so other keys in params are dropped, and each added record gets
  // a fresh uuid.
  rec.set("uuid", make_uuid());
  rec.set("name", name);
  rec.set("host", host);
  rec.set("port", port);
  rec.set("ssl", ssl);
  rec.set("username", username);
  rec.set("password", password);
  rec.set("storages", std::move(storages));

  std::lock_guard<std::mutex> lock(mutex_);
  // find_i also matches uuids, so a name equal to an existing uuid is refused as well.
  if (find_i(name)) {
    error = "a platform named '" + name + "' exists already";
    return false;
  }
  Array next = records_;
  next.push_back(rec);
  // On a failed save, records_ stays as it was.
  if (!save(next, error)) return false;
  records_.swap(next);
  added = without_passwords(rec);
  return true;
}

Array Platform_Store::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Object> out;
  for (auto& r : records_) out.push_back(without_passwords(r.get_obj()));
  // Records without a name sort as the empty string, that is, first.
  std::sort(out.begin(), out.end(), [](const Object& a, const Object& b) {
    const std::string* na = json_spirit::object_get_str(a, "name");
    const std::string* nb = json_spirit::object_get_str(b, "name");
    return (na ? *na : std::string()) < (nb ? *nb : std::string());
  });
  Array a;
  for (auto& o : out) a.push_back(std::move(o));
  return a;
}

bool Platform_Store::remove(const std::string& key, Object& removed, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Object* o = find_i(key);
  if (!o) {
    error = "no platform '" + key + "'";
    return false;
  }
  Array next;
  // Records are compared by address, so exactly the matched record is dropped.
  for (auto& r : records_)
    if (&r.get_obj() != o) next.push_back(r);
  if (!save(next, error)) return false;
  // o points into the current records_, so the copy is taken before the swap.
  removed = without_passwords(*o);
  records_.swap(next);
  return true;
}

}  // namespace corvanta
