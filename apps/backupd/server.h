// Server: the HTTP face of the backup storage service. Routes (every request
// needs the access key in "X-Access-Key", else 401):
//   GET  /d2/pools/v1                         pools {"rows": [Pool_Info]}
//   POST /d2/pools/v1                         create {"name", "direct"?, "uuid"?}
//   GET  /d2/pools/v1/<pool>                  Pool_Info {"uuid", "name", "url"}
//   PUT|GET|HEAD|DELETE /d2/pools/v1/<pool>/objects/<path>   stored objects
//   POST /d2/catalog/v1/<group>/sets          commit a backup-set document
//   POST /d2/catalog/v1/<group>/views/<view>  "catalogs" or "restore" {"rows"}
//   GET  /d2/r/v2/resources?uuid=...          {"rows": [{"uuid", "flags"}]}
//   PUT  /d2/r/v2/resources/<uuid>            {"flags": [...]}
//   POST /d2/alerts/v1, GET /d2/alerts/v1?kind=&limit=
//   POST /d2/catalog/v1/<group>/prune         retention {"filter", "keep_last", "keep_daily",
//                                             "keep_weekly", "keep_monthly", "dry_run"?}
//   POST /d2/verify/v1                        start a verify {"group"?, "sets"?, "filter"?,
//                                             "pool"?} -> 202 its status (Verify_Run)
//   GET|DELETE /d2/verify/v1/<id>             a verify's status; DELETE cancels it
//   POST /d2/gc/v1                            sweep {"older_than"?, "orphans_older_than"?}
//                                             -> {"removed", "bytes", "live", "orphans", ...}
// Served by Http_Server: the key is checked right after a request's head,
// JSON bodies are limited to JSON_BODY_LIMIT, object bodies are not.
// Object bodies stream in both directions (a stored object is sent with
// sendfile over http); a written object is fsynced and renamed into place
// (Durable_File, streamed: written with direct I/O in 4 MiB writes on a
// thread of its own while the body arrives) only when its whole body
// arrived, and a failed write leaves neither its temporary nor the
// directories it made. The
// temporaries of writers that died (".part-" files whose lock is free) are
// swept from every pool at start and on request; on request (gc, prune)
// also the orphans: objects no catalog set names, last modified longer ago
// than a backup can run (ORPHAN_AGE by default). A prune deletes the sets
// that go in one catalog transaction and their objects after it, so a prune
// that dies in between leaves orphans, never a set without its objects. With a certificate and key
// (tls_cert, tls_key) it serves HTTPS, and the pool urls it hands out are
// https:// ones.
#pragma once

#include "apps/backupd/store.h"
#include "apps/backupd/verify.h"
#include "host/durable_file.h"
#include "host/http/http_server.h"
#include "json/value.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace backupd {

// Temporaries younger than this are left alone by the sweep at start and by
// default; a sweep never takes files younger than SWEEP_MIN_AGE (a writer
// locks its temporary just after creating it).
constexpr int64_t SWEEP_AGE = 3600;
constexpr int64_t SWEEP_MIN_AGE = 60;
constexpr uint64_t JSON_BODY_LIMIT = 16 << 20;
// Objects no set names are orphans once older than this (default) or
// ORPHAN_MIN_AGE (the least a request may ask): younger ones may belong to a
// backup still being written, whose set is committed at its end.
constexpr int64_t ORPHAN_AGE = 86400;
constexpr int64_t ORPHAN_MIN_AGE = 3600;
// Finished verifies whose status stays available.
constexpr size_t VERIFY_RUNS_KEPT = 32;

struct Orphan_Result {
  uint64_t files = 0, bytes = 0, failed = 0;
};

struct Server_Config {
  std::string data_dir;
  std::string host = "127.0.0.1";
  int port = 7781;
  json_spirit::Secure_String access_key;
  std::string port_file;
  int threads = 32;
  std::string tls_cert, tls_key;  // PEM files; both set = HTTPS
  // "prune-after-catalog": a prune ends the process right after its catalog
  // transaction, before any object is removed (to show what a crash there
  // leaves).
  std::string fault;
};

class Server {
 public:
  explicit Server(Server_Config config);
  ~Server();
  // Opens the store and binds; false with a reason in error.
  bool start(std::string& error);
  // Serves until stop(); returns false when listening failed.
  bool run();
  void stop();
  int port() const { return port_; }
  // Sweeps the temporaries of writers that died, last modified at least
  // older_than seconds ago, from every pool's directory; logs the outcome.
  Sweep_Result sweep(int64_t older_than);
  // Removes the objects of every pool that no set names, last modified at
  // least older_than seconds ago; logs the outcome.
  Orphan_Result sweep_orphans(int64_t older_than);

 private:
  struct Call;  // one request being handled
  using Handler = void (Server::*)(Call&);
  using Stream_Handler = std::unique_ptr<Http_Body_Sink> (Server::*)(Call&);
  struct Route {
    const char* method;
    const char* pattern;
    Handler handler;
    Stream_Handler stream;  // the body goes to a sink (object uploads)
    bool objects;           // on the pool of object transfers
  };
  static const std::vector<Route>& route_table();
  void routes();
  bool access_allowed(const Http_Request_Head& head, Http_Response& res) const;
  std::string pool_dir(const std::string& uuid) const;
  json_spirit::Object pool_info(const Pool_Row& row) const;
  // The file of the object a request names; false when it answered an error.
  bool object_file(Call& c, std::string& path, std::string& rel);

  void list_pools(Call& c);
  void create_pool(Call& c);
  void get_pool(Call& c);
  std::unique_ptr<Http_Body_Sink> put_object(Call& c);
  void get_object(Call& c);
  void delete_object(Call& c);
  void commit_set(Call& c);
  void view_catalog(Call& c);
  void list_resources(Call& c);
  void set_flags(Call& c);
  void add_alert(Call& c);
  void list_alerts(Call& c);
  void gc(Call& c);
  void prune(Call& c);
  void start_verify(Call& c);
  void verify_status(Call& c);
  void cancel_verify(Call& c);

  Server_Config config_;
  std::unique_ptr<Http_Server> http_;
  size_t objects_pool_ = 0;
  Store store_;
  int port_ = 0;
  std::mutex run_mutex_;
  std::condition_variable run_cond_;
  bool stopped_ = false;
  // Held shared by a commit from its check of the pieces to its insert, and
  // exclusively by the orphan sweep: an object is never taken between.
  std::shared_mutex objects_mutex_;
  std::mutex verify_mutex_;  // guards the runs and their threads
  std::map<std::string, std::shared_ptr<Verify_Run>> verify_runs_;
  std::vector<std::pair<std::shared_ptr<Verify_Run>, std::thread>> verify_threads_;
};

}  // namespace backupd
}  // namespace corvanta
