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
// Object bodies stream in both directions; a written object is fsynced and
// renamed into place only when its whole body arrived. With a certificate and
// key (tls_cert, tls_key) it serves HTTPS, and the pool urls it hands out are
// https:// ones.
#pragma once

#include "apps/backupd/store.h"
#include "json/value.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace corvanta {
namespace backupd {

struct Server_Config {
  std::string data_dir;
  std::string host = "127.0.0.1";
  int port = 7781;
  json_spirit::Secure_String access_key;
  std::string port_file;
  int threads = 32;
  std::string tls_cert, tls_key;  // PEM files; both set = HTTPS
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

 private:
  void routes();
  std::string pool_dir(const std::string& uuid) const;
  json_spirit::Object pool_info(const Pool_Row& row) const;

  Server_Config config_;
  std::unique_ptr<httplib::Server> http_;
  Store store_;
  int port_ = 0;
};

}  // namespace backupd
}  // namespace corvanta
