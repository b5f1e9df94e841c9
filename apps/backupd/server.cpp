// Bigger socket reads than httplib's default 4 KiB: request bodies stream
// through here at disk speed.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(256 * 1024)
#include <httplib.h>

#include "apps/backupd/server.h"

#include "host/directory.h"
#include "host/durable_file.h"
#include "host/log.h"
#include "host/storage/object_path.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace js = json_spirit;

namespace corvanta {
namespace backupd {

namespace {

constexpr size_t READ_BUFFER = 4 << 20;
constexpr size_t READ_AHEAD = 32 << 20;

void send_json(httplib::Response& res, int status, const js::Value& v) {
  std::string text;
  if (!js::write(v, text)) {
    // Never an empty success: what cannot be written is an error.
    VLOG_ERROR("An answer nests deeper than %d levels and was not sent.\n", js::MAX_DEPTH);
    status = 500;
    text = js::write(js::Object{{"error", js::Value("the answer nests too deep to be written")}});
  }
  res.status = status;
  res.set_content(text, "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  send_json(res, status, js::Object{{"error", js::Value(text)}});
}

bool parse_body(const httplib::Request& req, httplib::Response& res, js::Object& out) {
  js::Value v;
  std::string err;
  if (!js::read(req.body, v, &err, js::MAX_INPUT_DEPTH) || v.type() != js::obj_type) {
    send_error(res, 400, "the body must be a JSON object" + (err.empty() ? "" : ": " + err));
    return false;
  }
  out = v.get_obj();
  return true;
}

bool keys_equal(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string new_uuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return s;
}

}  // namespace

Server::Server(Server_Config config) : config_(std::move(config)) {
  if (config_.tls_cert.empty())
    http_.reset(new httplib::Server());
  else
    http_.reset(new httplib::SSLServer(config_.tls_cert.c_str(), config_.tls_key.c_str()));
}
Server::~Server() = default;

std::string Server::pool_dir(const std::string& uuid) const {
  return config_.data_dir + "/pools/" + uuid;
}

js::Object Server::pool_info(const Pool_Row& row) const {
  std::string url = row.direct
                        ? "file://" + pool_dir(row.uuid)
                        : (config_.tls_cert.empty() ? "http://" : "https://") + config_.host + ":" +
                              std::to_string(port_) + "/d2/pools/v1/" + row.uuid;
  return js::Object{
      {"uuid", js::Value(row.uuid)}, {"name", js::Value(row.name)}, {"url", js::Value(url)}};
}

bool Server::start(std::string& error) {
  if (config_.access_key.empty()) {
    error = "the access key is empty";
    return false;
  }
  if (!http_->is_valid()) {
    error = "cannot use the TLS certificate '" + config_.tls_cert + "' with the key '" +
            config_.tls_key + "'";
    return false;
  }
  char real[PATH_MAX];
  if (!make_dirs(config_.data_dir) || !::realpath(config_.data_dir.c_str(), real)) {
    error = "cannot use data directory '" + config_.data_dir + "': " + std::strerror(errno);
    return false;
  }
  config_.data_dir = real;
  if (!make_dirs(config_.data_dir + "/pools")) {
    error = "cannot create '" + config_.data_dir + "/pools': " + std::strerror(errno);
    return false;
  }
  if (!store_.open(config_.data_dir + "/catalog.db", error)) return false;
  sweep(SWEEP_AGE);

  int threads = config_.threads;
  http_->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<size_t>(threads));
  };
  http_->set_tcp_nodelay(true);
  http_->set_keep_alive_max_count(10000);
  http_->set_keep_alive_timeout(30);
  http_->set_read_timeout(300);
  http_->set_write_timeout(300);
  http_->set_payload_max_length(64 << 20);  // JSON bodies; object bodies stream past this limit
  routes();
  if (config_.port == 0) {
    port_ = http_->bind_to_any_port(config_.host);
  } else {
    port_ = http_->bind_to_port(config_.host, config_.port) ? config_.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " +
            std::strerror(errno);
    return false;
  }
  if (!config_.port_file.empty() &&
      !write_file_durable(config_.port_file, std::to_string(port_) + "\n", 0644, &error))
    return false;
  return true;
}

bool Server::run() {
  VLOG_INFO("corvanta-backupd listening on %s:%d (%s), data in %s\n", config_.host.c_str(), port_,
            config_.tls_cert.empty() ? "http" : "https", config_.data_dir.c_str());
  return http_->listen_after_bind();
}

void Server::stop() {
  http_->stop();
}

struct Server::Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // streamed routes only
  std::string match(size_t i) const { return req.matches[i]; }
};

const std::vector<Server::Route>& Server::route_table() {
  static const char* OBJECT = R"(/d2/pools/v1/([^/]+)/objects/(.+))";
  static const std::vector<Route> table = {
      {"GET", "/d2/pools/v1", &Server::list_pools, false},
      {"POST", "/d2/pools/v1", &Server::create_pool, false},
      {"GET", R"(/d2/pools/v1/([^/]+))", &Server::get_pool, false},
      {"PUT", OBJECT, &Server::put_object, true},
      {"GET", OBJECT, &Server::get_object, false},  // also HEAD
      {"DELETE", OBJECT, &Server::delete_object, false},
      {"POST", R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/sets)", &Server::commit_set, false},
      {"POST", R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/views/([A-Za-z0-9_]+))", &Server::view_catalog,
       false},
      {"GET", "/d2/r/v2/resources", &Server::list_resources, false},
      {"PUT", R"(/d2/r/v2/resources/([^/]+))", &Server::set_flags, false},
      {"POST", "/d2/alerts/v1", &Server::add_alert, false},
      {"GET", "/d2/alerts/v1", &Server::list_alerts, false},
      {"POST", "/d2/gc/v1", &Server::gc, false},
  };
  return table;
}

void Server::routes() {
  using Req = httplib::Request;
  using Res = httplib::Response;
  httplib::Server& s = *http_;
  s.set_pre_routing_handler([this](const Req& req, Res& res) {
    return access_allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
  });
  for (const Route& r : route_table()) {
    Handler h = r.handler;
    auto plain = [this, h](const Req& req, Res& res) {
      Call c{req, res, nullptr};
      (this->*h)(c);
    };
    auto streamed = [this, h](const Req& req, Res& res, const httplib::ContentReader& reader) {
      Call c{req, res, &reader};
      (this->*h)(c);
    };
    std::string m = r.method;
    if (m == "GET")
      s.Get(r.pattern, plain);
    else if (m == "POST" && r.streamed)
      s.Post(r.pattern, streamed);
    else if (m == "POST")
      s.Post(r.pattern, plain);
    else if (m == "PUT" && r.streamed)
      s.Put(r.pattern, streamed);
    else if (m == "PUT")
      s.Put(r.pattern, plain);
    else if (m == "DELETE")
      s.Delete(r.pattern, plain);
  }
}

bool Server::access_allowed(const httplib::Request& req, httplib::Response& res) const {
  auto key = req.get_header_value("X-Access-Key");
  if (keys_equal(key, config_.access_key.view())) return true;
  VLOG_WARNING("Refused %s %s from %s: %s access key.\n", req.method.c_str(), req.path.c_str(),
               req.remote_addr.c_str(), key.empty() ? "no" : "wrong");
  send_error(res, 401, "access key required");
  res.set_header("Connection", "close");
  return false;
}

// ---- pools

void Server::list_pools(Call& c) {
  js::Array rows;
  for (auto& p : store_.list_pools()) rows.push_back(pool_info(p));
  send_json(c.res, 200, js::Object{{"rows", rows}});
}

void Server::create_pool(Call& c) {
  js::Object body;
  if (!parse_body(c.req, c.res, body)) return;
  Pool_Row row;
  if (auto* n = js::object_get_str(body, "name")) row.name = *n;
  bool direct = false;
  js::object_get(body, "direct", direct);
  row.direct = direct;
  if (auto* u = js::object_get_str(body, "uuid")) row.uuid = *u;
  if (row.uuid.empty()) row.uuid = new_uuid();
  std::string norm;
  if (row.uuid.find('/') != std::string::npos || !normalize_object_path(row.uuid, norm))
    return send_error(c.res, 400, "invalid pool uuid");
  if (row.name.empty()) row.name = row.uuid;
  if (!make_dirs(pool_dir(row.uuid)))
    return send_error(c.res, 500, "cannot create the pool directory");
  Result r = store_.create_pool(row);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  VLOG_INFO("Created pool %s (%s)%s.\n", row.uuid.c_str(), row.name.c_str(),
            row.direct ? ", direct" : "");
  send_json(c.res, 201, pool_info(row));
}

void Server::get_pool(Call& c) {
  Pool_Row row;
  if (!store_.find_pool(c.match(1), row)) return send_error(c.res, 404, "no pool " + c.match(1));
  send_json(c.res, 200, pool_info(row));
}

// ---- objects

bool Server::object_file(Call& c, std::string& path, std::string& rel) {
  Pool_Row row;
  std::string pool = c.match(1);
  if (!store_.find_pool(pool, row)) {
    send_error(c.res, 404, "no pool " + pool);
    return false;
  }
  std::string err;
  if (!normalize_object_path(c.match(2), rel, &err)) {
    send_error(c.res, 400, err);
    return false;
  }
  path = pool_dir(pool) + "/" + rel;
  return true;
}

void Server::put_object(Call& c) {
  std::string path, rel;
  if (!object_file(c, path, rel)) return;
  if (!make_dirs(path.substr(0, path.rfind('/'))))
    return send_error(c.res, 500, "cannot create the object's directory");
  Durable_File file;
  if (!file.open(path, 0600))
    return send_error(
        c.res, 500, std::string("cannot create the object: ") + std::strerror(file.error_number()));
  bool io_ok = true;
  // Pieces arrive in socket-buffer sizes (CPPHTTPLIB_RECV_BUFSIZ) and go
  // straight to the file.
  bool complete = (*c.reader)([&](const char* data, size_t n) {
    io_ok = file.write(data, n);
    return io_ok;
  });
  if (complete && io_ok) io_ok = file.commit();
  if (!complete || !io_ok) {
    uint64_t total = file.size();
    file.abandon();
    VLOG_WARNING("Discarded incomplete object '%s' after %Q bytes%s.\n", rel.c_str(), total,
                 io_ok ? "" : (", " + file.error()).c_str());
    if (!io_ok)
      return send_error(
          c.res, 507,
          std::string("cannot store the object: ") + std::strerror(file.error_number()));
    return send_error(c.res, 400, "the object's body did not arrive whole");
  }
  VLOG_DEBUG("Stored object '%s', %Q bytes.\n", rel.c_str(), file.size());
  send_json(c.res, 201, js::Object{{"size", js::Value(file.size())}});
}

void Server::get_object(Call& c) {
  std::string path, rel;
  if (!object_file(c, path, rel)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return send_error(c.res, 404, "no object '" + rel + "'");
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // Big reads, and the disk asked for the next window while this one is
  // sent: small synchronous reads would wait on the disk for every piece.
  struct Reader_State {
    std::vector<char> buf = std::vector<char>(READ_BUFFER);
    uint64_t hinted = 0;
  };
  auto state = std::make_shared<Reader_State>();
  c.res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/octet-stream",
      [file, state](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset + READ_BUFFER > state->hinted) {
          state->hinted = offset + READ_AHEAD;
          ::posix_fadvise(*file, static_cast<off_t>(offset), READ_AHEAD, POSIX_FADV_WILLNEED);
        }
        size_t want = std::min(length, state->buf.size());
        ssize_t n;
        do {
          n = ::pread(*file, state->buf.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        return sink.write(state->buf.data(), static_cast<size_t>(n));
      });
}

void Server::delete_object(Call& c) {
  std::string path, rel;
  if (!object_file(c, path, rel)) return;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return send_error(c.res, 404, "no object '" + rel + "'");
    return send_error(c.res, 500, std::string("cannot remove the object: ") + std::strerror(errno));
  }
  fsync_dir(path.substr(0, path.rfind('/')));
  send_json(c.res, 200, js::Object{});
}

// ---- catalog

void Server::commit_set(Call& c) {
  js::Object doc;
  if (!parse_body(c.req, c.res, doc)) return;
  // Every piece of the set must be a stored object of the set's pool before
  // the set becomes visible, whatever else the document says.
  const js::Array* pieces = js::object_get_array(doc, "pieces");
  if (pieces && !pieces->empty()) {
    const js::Array* storages = js::object_get_array(doc, "storages");
    if (!storages || storages->empty())
      return send_error(c.res, 400, "the set names pieces but no storage pool (\"storages\")");
    const js::Value& last = storages->back();
    const std::string* pool =
        last.type() == js::obj_type ? js::object_get_str(last.get_obj(), "pool_uuid") : nullptr;
    Pool_Row row;
    if (!pool || !store_.find_pool(*pool, row))
      return send_error(c.res, 400, "the set's storage pool is unknown");
    std::string uri;
    if (auto* u = js::object_get_str(doc, "uri")) uri = *u;
    for (auto& p : *pieces) {
      const std::string* path =
          p.type() == js::obj_type ? js::object_get_str(p.get_obj(), "path") : nullptr;
      if (!path) return send_error(c.res, 400, "a piece has no \"path\"");
      if (path->find_first_not_of('/') == std::string::npos)
        return send_error(c.res, 400, "a piece has an empty \"path\"");
      std::string rel;
      std::string err;
      if (!normalize_object_path(uri + "/" + *path, rel, &err)) return send_error(c.res, 400, err);
      struct stat st;
      if (::stat((pool_dir(*pool) + "/" + rel).c_str(), &st) != 0)
        return send_error(c.res, 409, "piece '" + rel + "' is not stored in pool " + *pool);
      if (!S_ISREG(st.st_mode))
        return send_error(c.res, 409,
                          "piece '" + rel + "' is not a stored object in pool " + *pool);
    }
  }
  Result r = store_.commit_set(c.match(1), doc);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  send_json(c.res, r.status, js::Object{});
}

void Server::view_catalog(Call& c) {
  js::Object query;
  if (!parse_body(c.req, c.res, query)) return;
  std::string view = c.match(2);
  js::Array rows;
  Result r;
  if (view == "catalogs")
    r = store_.view_catalogs(c.match(1), query, rows);
  else if (view == "restore")
    r = store_.view_restore(c.match(1), query, rows);
  else
    r = Result::fail(404, "no view '" + view + "'");
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  send_json(c.res, 200, js::Object{{"rows", rows}});
}

// ---- resources

void Server::list_resources(Call& c) {
  send_json(c.res, 200, js::Object{{"rows", store_.resources(c.req.get_param_value("uuid"))}});
}

void Server::set_flags(Call& c) {
  js::Object body;
  if (!parse_body(c.req, c.res, body)) return;
  const js::Array* flags = js::object_get_array(body, "flags");
  if (!flags) return send_error(c.res, 400, "\"flags\" must be an array of strings");
  Result r = store_.set_flags(c.match(1), *flags);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  send_json(c.res, 200, js::Object{{"uuid", js::Value(c.match(1))}, {"flags", *flags}});
}

// ---- alerts

void Server::add_alert(Call& c) {
  js::Object body;
  if (!parse_body(c.req, c.res, body)) return;
  Result r = store_.add_alert(body);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  send_json(c.res, 201, js::Object{});
}

void Server::list_alerts(Call& c) {
  int64_t limit = -1;
  if (c.req.has_param("limit")) limit = std::atoll(c.req.get_param_value("limit").c_str());
  send_json(c.res, 200, js::Object{{"rows", store_.alerts(c.req.get_param_value("kind"), limit)}});
}

// ---- temporaries of writers that died

Sweep_Result Server::sweep(int64_t older_than) {
  Sweep_Result r;
  std::vector<Pool_Row> pools = store_.list_pools();
  for (auto& p : pools) sweep_part_files(pool_dir(p.uuid), older_than, r);
  VLOG_INFO(
      "Swept %d pools: removed %Q temporary files (%Q bytes) of writers that died, older than "
      "%d s; %Q of live writers kept%s.\n",
      static_cast<int>(pools.size()), r.files, r.bytes, static_cast<int>(older_than), r.live,
      r.failed ? ", some could not be removed" : "");
  return r;
}

void Server::gc(Call& c) {
  js::Object body;
  if (!parse_body(c.req, c.res, body)) return;
  int64_t older_than = SWEEP_AGE;
  if (auto* v = js::object_get_value(body, "older_than")) {
    if (v->type() != js::int_type || v->get_int64() < SWEEP_MIN_AGE)
      return send_error(
          c.res, 400,
          "\"older_than\" must be a number of seconds, at least " + std::to_string(SWEEP_MIN_AGE));
    older_than = v->get_int64();
  }
  Sweep_Result r = sweep(older_than);
  send_json(c.res, 200,
            js::Object{{"removed", js::Value(r.files)},
                       {"bytes", js::Value(r.bytes)},
                       {"live", js::Value(r.live)},
                       {"failed", js::Value(r.failed)}});
}

}  // namespace backupd
}  // namespace corvanta
