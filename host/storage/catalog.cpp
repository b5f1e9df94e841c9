/*
 * Converts backup sets, with their storages and pieces, to and from JSON objects, and talks to the
 * storage service's catalog over REST. commit posts a dumped set to its group's sets endpoint.
 * get_view posts a query to a named view and returns the view's rows. Loading is lenient for a
 * set's top-level scalars, which keep their values when absent. Errors from the required keys of
 * storages and pieces are caught by Backup_Set::load and turned into a message.
 */
#include "host/storage/catalog.h"

#include "host/log.h"
#include "json/lookup.h"

namespace js = json_spirit;

namespace corvanta {

js::Object Backup_Set_Storage::dump() const {
  js::Object o;
  o.set("pool_uuid", pool_uuid);
  o.set("size", size);
  o.set("extended_attrs", extended_attrs);
  return o;
}

void Backup_Set_Storage::load(const js::Object& o) {
  // pool_uuid is read with an _or_throw lookup; size and extended_attrs keep their previous values
  // when absent.
  pool_uuid = js::object_get_str_or_throw(o, "pool_uuid");
  if (auto* v = js::object_get_value(o, "size")) size = v->get_uint64();
  if (auto* v = js::object_get_object(o, "extended_attrs")) extended_attrs = *v;
}

js::Object Backup_Piece::dump() const {
  js::Object o;
  o.set("path", path);
  o.set("size", size);
  o.set("extended_attrs", extended_attrs);
  o.set("object", object);
  return o;
}

// Every key of a piece is read with an _or_throw lookup. An exception raised here reaches the
// catch in Backup_Set::load.
void Backup_Piece::load(const js::Object& o) {
  path = js::object_get_str_or_throw(o, "path");
  size = js::object_get_uint64_or_throw(o, "size");
  extended_attrs = js::object_get_object_or_throw(o, "extended_attrs");
  object = js::object_get_str_or_throw(o, "object");
}

Backup_Set::Backup_Set(std::string group) : group_(std::move(group)) {}
Backup_Set::~Backup_Set() = default;

void Backup_Set::add_storage(const std::string& pool_uuid, uint64_t stored_bytes,
                             const js::Object& attrs) {
  Backup_Set_Storage s;
  s.pool_uuid = pool_uuid;
  s.size = stored_bytes;
  s.extended_attrs = attrs;
  storages.push_back(std::move(s));
}

// Writes into the caller's document without clearing it first. start_time and end_time are stored
// under backup_start_time and backup_end_time, the same names load reads.
void Backup_Set::dump(js::Object& doc) const {
  doc.set("uuid", uuid);
  doc.set("name", name);
  doc.set("type", type);
  doc.set("uid", uid);
  doc.set("incarnation", incarnation);
  doc.set("uri", uri);
  doc.set("instance_version", instance_version);
  doc.set("size", size);
  doc.set("source_size", source_size);
  js::Array st, pc, bases;
  for (auto& s : storages) st.push_back(s.dump());
  for (auto& p : pieces) pc.push_back(p.dump());
  for (auto& b : base_uuids) bases.push_back(b);
  doc.set("storages", std::move(st));
  doc.set("pieces", std::move(pc));
  doc.set("def_id", def_id);
  doc.set("job_id", job_id);
  doc.set("host_uuid", host_uuid);
  doc.set("resource_uuid", resource_uuid);
  doc.set("resource_id", resource_id);
  doc.set("resource_name", resource_name);
  doc.set("agent", agent);
  doc.set("backup_start_time", start_time);
  doc.set("backup_end_time", end_time);
  doc.set("base_uuids", std::move(bases));
}

// Scalars absent from doc keep their current values, so a partial document overlays the set. A
// present array replaces the whole list; an absent one leaves it untouched.
bool Backup_Set::load(const js::Object& doc, std::string* error) {
  try {
    auto str = [&](const char* k, std::string& out) {
      if (auto* v = js::object_get_value(doc, k)) out = std::string(v->get_text());
    };
    auto i64 = [&](const char* k, int64_t& out) {
      if (auto* v = js::object_get_value(doc, k)) out = v->get_int64();
    };
    str("uuid", uuid);
    str("name", name);
    str("type", type);
    str("uid", uid);
    str("incarnation", incarnation);
    str("uri", uri);
    str("instance_version", instance_version);
    i64("size", size);
    i64("source_size", source_size);
    str("def_id", def_id);
    str("job_id", job_id);
    str("host_uuid", host_uuid);
    str("resource_uuid", resource_uuid);
    str("resource_id", resource_id);
    str("resource_name", resource_name);
    str("agent", agent);
    i64("backup_start_time", start_time);
    i64("backup_end_time", end_time);
    if (auto* a = js::object_get_value(doc, "storages")) {
      storages.clear();
      for (auto& e : a->get_array()) {
        Backup_Set_Storage s;
        s.load(e.get_obj());
        storages.push_back(std::move(s));
      }
    }
    if (auto* a = js::object_get_value(doc, "pieces")) {
      pieces.clear();
      for (auto& e : a->get_array()) {
        Backup_Piece p;
        p.load(e.get_obj());
        pieces.push_back(std::move(p));
      }
    }
    if (auto* a = js::object_get_value(doc, "base_uuids")) {
      base_uuids.clear();
      for (auto& e : a->get_array()) base_uuids.push_back(e.get_str());
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = std::string("invalid backup set document: ") + e.what();
    return false;
  }
}

RESTful_Catalog_Operator::RESTful_Catalog_Operator(const std::string& host, uint16_t port, bool ssl,
                                                   const js::Secure_String& access_key, int,
                                                   int max_reconnect_secs)
    : client_(new Upstream_JSON_RESTful_Client()) {
  // max_reconnect_secs is passed to the client unchanged; negative values get no default here.
  client_->reset(host, port, ssl);
  client_->set_access_key(access_key);
  client_->set_max_retry_seconds(max_reconnect_secs);
}

RESTful_Catalog_Operator::RESTful_Catalog_Operator(const std::string& base_url,
                                                   const js::Secure_String& access_key,
                                                   int max_reconnect_secs)
    : client_(new Upstream_JSON_RESTful_Client()) {
  client_->reset_url(base_url);
  client_->set_access_key(access_key);
  client_->set_max_retry_seconds(max_reconnect_secs);
}

bool RESTful_Catalog_Operator::get_view(const std::string& group, const std::string& view,
                                        const js::Object& query, js::Array& result) {
  js::Value answer;
  // Group and view are put into the path as given. For example, group "g1" and view "by_host" post
  // to /d2/catalog/v1/g1/views/by_host.
  if (!client_->post("/d2/catalog/v1/" + group + "/views/" + view, query, &answer)) {
    VLOG_ERROR("Catalog view '%s/%s' failed: %s\n", group.c_str(), view.c_str(),
               client_->error().c_str());
    return false;
  }
  // The answer must be an object that holds a "rows" array. Anything else, including a bare array,
  // is reported as an error.
  const js::Array* rows =
      answer.type() == js::obj_type ? js::object_get_array(answer.get_obj(), "rows") : nullptr;
  if (!rows) {
    VLOG_ERROR("Catalog view '%s/%s' gave an answer without rows.\n", group.c_str(), view.c_str());
    return false;
  }
  // result is assigned only on success; on every failure path it keeps what it held.
  result = *rows;
  return true;
}

bool RESTful_Catalog_Operator::commit(const Backup_Set& set, bool) {
  // A set without a uuid is refused before any request is made.
  if (set.uuid.empty()) {
    VLOG_ERROR("Refusing to commit a backup set without uuid.\n");
    return false;
  }
  js::Object doc;
  set.dump(doc);
  // The set is posted to /d2/catalog/v1/<group>/sets, using the group given when the set was
  // constructed.
  if (!client_->post("/d2/catalog/v1/" + set.group() + "/sets", doc, nullptr)) {
    VLOG_ERROR("Failed to commit backup set %s: %s\n", set.uuid.c_str(), client_->error().c_str());
    return false;
  }
  return true;
}

}  // namespace corvanta
