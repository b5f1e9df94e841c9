// Backup storage pools and object I/O.
//
// Pool_Info names a pool and its base address:
// "http(s)://host:port/d2/pools/v1/<uuid>" (objects go through the storage
// service; https verifies its certificate and host name with the trust rules
// of host/http/tls_trust.h) or "file:///dir" (a directory on this machine
// that the client writes directly). A connection address may
// add a path prefix inside the pool ("<pool url>/<host id>").
//
// Client_IO_Ex is one connection for one worker operation: connect, then
// open an object for writing or reading, stream it, close. Never share one
// between threads. A written object appears under its name only when
// close() succeeded: data goes to a temporary name, is flushed to stable
// storage and renamed; an abandoned or failed write leaves nothing under the
// name. Object paths follow object_path.h (".." and friends refused).
#pragma once

#include "host/storage/compression.h"
#include "json/value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvanta {

class JSON_RESTful_Client;

struct Pool_Info {
  std::string uuid;
  std::string name;
  std::string url;

  bool load(const json_spirit::Value& v, std::string* error = nullptr);
  json_spirit::Object dump() const;
};

// Bandwidth cap of one connection; 0 = unlimited.
struct Rate_Limits {
  uint64_t bytes_per_second = 0;
  // Shares the cap among n concurrent connections (n < 1 counts as 1).
  void set_rate_limits_by_channels(unsigned n) {
    if (n > 1) bytes_per_second /= n;
  }
};

class Client_IO_Base {
 public:
  enum Mode { MODE_READ = 1, MODE_WRITE = 2 };
  enum D2T_Access_Mode { D2T_Access_Default = 0, D2T_Access_Direct = 1, D2T_Access_RPC = 2 };

  // Connection options. JSON keys: "pool_uuid", "pool_url", "headers" (object
  // of strings; the access key travels as "X-Access-Key"),
  // "compression_method", "compression_level", "rate_limits"
  // ({"bytes_per_second"}), "max_seconds_retry", "resumption_buffer_size",
  // "server_side_dedup", "d2t_access_mode", "ca_file" (PEM file of the CAs
  // trusted for an https pool; absent = the environment's trust rules).
  // Loading keeps defaults for absent keys and refuses a key of the wrong
  // kind.
  struct Options {
    std::string pool_uuid;
    std::string pool_url;
    json_spirit::Object headers;
    int compression_method = COMPR_NONE;
    int compression_level = 0;
    Rate_Limits rate_limits;
    int max_seconds_retry = 600;
    uint64_t resumption_buffer_size = 0;
    bool server_side_dedup = false;
    int d2t_access_mode = D2T_Access_Default;
    std::string ca_file;

    bool load(const json_spirit::Value& v, std::string* error = nullptr);
    void dump(json_spirit::Value& v) const;
    bool operator<<(const json_spirit::Value& v);
    void operator>>(json_spirit::Value& v) const { dump(v); }

    void set_access_key(const json_spirit::Secure_String& key);
    json_spirit::Secure_String access_key() const;
    void set_rate_limits_by_channels(unsigned n) { rate_limits.set_rate_limits_by_channels(n); }
  };

  static constexpr const char* ACCESS_KEY_HEADER = "X-Access-Key";
};

// Fills info for a pool through the process's storage client
// (Upstream_JSON_RESTful_Client::instance()), or through the REST client
// given: one bound to the storage service that carries the access key as a
// default header. max_seconds_retry > 0 is the retry time of this call.
// Unused trailing arguments are accepted for the callers' sake.
bool get_pool_info(const std::string& pool_id, const std::string& device_id, Pool_Info& info,
                   bool refresh = false, int max_seconds_retry = 0, std::string* error = nullptr,
                   bool log_errors = true, const void* reserved1 = nullptr,
                   const void* reserved2 = nullptr, bool reserved3 = false);
bool get_pool_info(JSON_RESTful_Client& client, const std::string& pool_id,
                   const std::string& device_id, Pool_Info& info, bool refresh = false,
                   int max_seconds_retry = 0, std::string* error = nullptr, bool log_errors = true,
                   const void* reserved1 = nullptr, const void* reserved2 = nullptr,
                   bool reserved3 = false);

// Completes options for a pool: its uuid and address.
bool set_options_by_pool(Client_IO_Base::Options& options, const Pool_Info& info);

class Client_IO_Ex : public Client_IO_Base {
 public:
  Client_IO_Ex();
  ~Client_IO_Ex();  // abandons an unfinished write
  Client_IO_Ex(const Client_IO_Ex&) = delete;
  Client_IO_Ex& operator=(const Client_IO_Ex&) = delete;

  // Binds to a pool address (file://, http:// or https://) and checks that
  // the pool answers. Closes whatever was open.
  bool connect(const std::string& url, const Options& options);
  // mode MODE_WRITE (2) or MODE_READ (1).
  bool open(const std::string& path, int mode);
  bool write(const void* data, size_t n);
  // Writes the first n bytes of buf; the connection may keep buf's storage
  // and give back another buffer of the same size instead of copying.
  bool write_swap(std::vector<char>& buf, size_t n);
  // Bytes read (0 at the end of the object), -1 on failure.
  int64_t read(void* data, size_t n);
  // Like read(), without copying: points data at up to n bytes held by the
  // connection, valid until the next read or read_view.
  int64_t read_view(const char** data, size_t n);
  // Finishes the open object: a write is made durable and visible.
  bool close();
  // Drops the open object without making a write visible.
  void abort();
  bool remove(const std::string& path);
  // Size of a stored object.
  bool stat(const std::string& path, uint64_t& size);

  // Size of the object open for reading, or bytes written so far.
  uint64_t size() const;
  // The size of the writes the connection takes best, 0 for no preference.
  size_t write_size() const;
  // Bytes read of the object open for reading so far.
  uint64_t bytes_read() const { return read_; }
  const std::string& path() const { return path_; }
  const std::string& url() const { return url_; }
  const Options& options() const { return options_; }
  // Bytes this connection stored (written objects that were closed).
  uint64_t storage_size() const { return storage_size_; }
  // Text of the last failure.
  const std::string& error() const { return error_; }
  // Lets a layer above (the image reader) report its failure here.
  void set_error(const std::string& text) { error_ = text; }

  class Backend;

 private:
  bool fail(const std::string& text);
  void pace(size_t n);
  bool wrote(bool ok, size_t n, const std::string& err);
  int64_t was_read(int64_t r, const std::string& err);
  bool full_path(const std::string& path, std::string& full, std::string& err);

  Options options_;
  std::string url_;
  std::string prefix_;
  std::string path_;
  std::unique_ptr<Backend> backend_;
  int mode_ = 0;
  uint64_t storage_size_ = 0;
  uint64_t moved_ = 0;
  uint64_t read_ = 0;
  int64_t pace_start_ns_ = 0;
  std::string error_;
};

}  // namespace corvanta
