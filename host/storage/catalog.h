// The backup-set record and the catalog client.
//
// Backup_Set is the common record of one backup set; a product-specific set
// derives from it, calls the base dump()/load() and adds its own keys.
// Document keys of the base: "uuid", "name", "type", "uid", "incarnation",
// "uri", "instance_version", "size", "source_size", "storages" (array of
// {"pool_uuid", "size", "extended_attrs"}), "pieces" (array of {"path",
// "size", "extended_attrs", "object"}), "def_id", "job_id", "host_uuid",
// "resource_uuid", "resource_id", "resource_name", "agent",
// "backup_start_time", "backup_end_time" (seconds since the epoch) and
// "base_uuids" (array of strings). Records are plain data.
//
// RESTful_Catalog_Operator talks to the catalog of the storage service:
// views ("catalogs", "restore") and commits. One object per thread.
#pragma once

#include "host/storage/json_client.h"
#include "json/value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvanta {

struct Backup_Set_Storage {
  std::string pool_uuid;
  uint64_t size = 0;
  json_spirit::Object extended_attrs;

  json_spirit::Object dump() const;
  // Throws json_spirit::Lookup_Error / std::runtime_error on a bad document.
  void load(const json_spirit::Object& o);
};

struct Backup_Piece {
  std::string path;
  uint64_t size = 0;
  json_spirit::Object extended_attrs;
  std::string object;

  json_spirit::Object dump() const;
  void load(const json_spirit::Object& o);
};

class Backup_Set {
 public:
  // group: the catalog view group the set belongs to ("cnware", ...).
  explicit Backup_Set(std::string group = "default");
  virtual ~Backup_Set();
  Backup_Set(const Backup_Set&) = default;
  Backup_Set& operator=(const Backup_Set&) = default;

  std::string uuid, name, type, uid, incarnation, uri, instance_version;
  int64_t size = 0;
  int64_t source_size = 0;
  std::vector<Backup_Set_Storage> storages;
  std::vector<Backup_Piece> pieces;
  std::string def_id, job_id, host_uuid, resource_uuid, resource_id, resource_name, agent;
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::vector<std::string> base_uuids;

  void add_storage(const std::string& pool_uuid, uint64_t stored_bytes,
                   const json_spirit::Object& attrs);
  const std::string& group() const { return group_; }

  // Writes the base keys into doc; a derived set adds its own after.
  virtual void dump(json_spirit::Object& doc) const;
  // Reads the base keys that are present; false with a reason on a key of
  // the wrong kind or a bad storage or piece entry.
  virtual bool load(const json_spirit::Object& doc, std::string* error = nullptr);

 private:
  std::string group_;
};

class RESTful_Catalog_Operator {
 public:
  // timeout is unused (-1); max_reconnect_secs bounds retries of an
  // unreachable service.
  RESTful_Catalog_Operator(const std::string& host, uint16_t port, bool ssl,
                           const json_spirit::Secure_String& access_key, int timeout,
                           int max_reconnect_secs);
  // Against a base address such as "http://127.0.0.1:7781".
  RESTful_Catalog_Operator(const std::string& base_url,
                           const json_spirit::Secure_String& access_key, int max_reconnect_secs);

  // view "catalogs": equality filters on document keys plus "order"
  // ("asc"/"desc"), "sort" (a document key) and "limit"; view "restore":
  // {"resource_uuid", "vm_id", "set_uuid"} gives the chain to apply, full
  // set first. result is the array of documents.
  bool get_view(const std::string& group, const std::string& view, const json_spirit::Object& query,
                json_spirit::Array& result);
  // Stores the set as one transaction (visible whole or not at all).
  // Committing the same document again succeeds; another document under an
  // existing uuid is refused.
  bool commit(const Backup_Set& set, bool wait = true);

  std::string error() const { return client_->error(); }

 private:
  std::unique_ptr<Upstream_JSON_RESTful_Client> client_;
};

}  // namespace corvanta
