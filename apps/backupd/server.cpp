// Bigger socket reads than httplib's default 4 KiB: request bodies stream
// through here at disk speed.
#define CPPHTTPLIB_RECV_BUFSIZ size_t(256 * 1024)
#include <httplib.h>

#include "apps/backupd/server.h"

#include "host/log.h"
#include "host/storage/file_util.h"
#include "host/storage/object_path.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace js = json_spirit;

namespace corvanta {
namespace backupd {

namespace {

constexpr size_t READ_BUFFER = 4 << 20;
constexpr size_t READ_AHEAD = 32 << 20;

void send_json(httplib::Response& res, int status, const js::Value& v) {
  res.status = status;
  res.set_content(js::write(v), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  send_json(res, status, js::Object{{"error", js::Value(text)}});
}

bool parse_body(const httplib::Request& req, httplib::Response& res, js::Object& out) {
  js::Value v;
  std::string err;
  if (!js::read(req.body, v, &err) || v.type() != js::obj_type) {
    send_error(res, 400, "the body must be a JSON object" + (err.empty() ? "" : ": " + err));
    return false;
  }
  out = v.get_obj();
  return true;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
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
  if (!config_.port_file.empty()) {
    std::string tmp = config_.port_file + ".tmp";
    {
      std::ofstream f(tmp);
      f << port_ << "\n";
    }
    ::rename(tmp.c_str(), config_.port_file.c_str());
  }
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

void Server::routes() {
  httplib::Server& s = *http_;
  using Req = httplib::Request;
  using Res = httplib::Response;

  s.set_pre_routing_handler([this](const Req& req, Res& res) {
    auto key = req.get_header_value("X-Access-Key");
    if (!keys_equal(key, config_.access_key.view())) {
      VLOG_WARNING("Refused %s %s from %s: %s access key.\n", req.method.c_str(), req.path.c_str(),
                   req.remote_addr.c_str(), key.empty() ? "no" : "wrong");
      send_error(res, 401, "access key required");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // ---- pools
  s.Get("/d2/pools/v1", [this](const Req&, Res& res) {
    js::Array rows;
    for (auto& p : store_.list_pools()) rows.push_back(pool_info(p));
    send_json(res, 200, js::Object{{"rows", rows}});
  });
  s.Post("/d2/pools/v1", [this](const Req& req, Res& res) {
    js::Object body;
    if (!parse_body(req, res, body)) return;
    Pool_Row row;
    if (auto* n = js::object_get_str(body, "name")) row.name = *n;
    bool direct = false;
    js::object_get(body, "direct", direct);
    row.direct = direct;
    if (auto* u = js::object_get_str(body, "uuid")) row.uuid = *u;
    if (row.uuid.empty()) row.uuid = new_uuid();
    std::string norm;
    if (row.uuid.find('/') != std::string::npos || !normalize_object_path(row.uuid, norm))
      return send_error(res, 400, "invalid pool uuid");
    if (row.name.empty()) row.name = row.uuid;
    if (!make_dirs(pool_dir(row.uuid)))
      return send_error(res, 500, "cannot create the pool directory");
    Result r = store_.create_pool(row);
    if (!r.ok()) return send_error(res, r.status, r.error);
    VLOG_INFO("Created pool %s (%s)%s.\n", row.uuid.c_str(), row.name.c_str(),
              row.direct ? ", direct" : "");
    send_json(res, 201, pool_info(row));
  });
  s.Get(R"(/d2/pools/v1/([^/]+))", [this](const Req& req, Res& res) {
    Pool_Row row;
    if (!store_.find_pool(req.matches[1], row))
      return send_error(res, 404, "no pool " + std::string(req.matches[1]));
    send_json(res, 200, pool_info(row));
  });

  // ---- objects
  auto object_path = [this](const Req& req, Res& res, std::string& path, std::string& rel) {
    Pool_Row row;
    std::string pool = req.matches[1];
    if (!store_.find_pool(pool, row)) {
      send_error(res, 404, "no pool " + pool);
      return false;
    }
    std::string err;
    if (!normalize_object_path(req.matches[2], rel, &err)) {
      send_error(res, 400, err);
      return false;
    }
    path = pool_dir(pool) + "/" + rel;
    return true;
  };

  s.Put(R"(/d2/pools/v1/([^/]+)/objects/(.+))", [object_path](
                                                    const Req& req, Res& res,
                                                    const httplib::ContentReader& reader) {
    std::string path, rel;
    if (!object_path(req, res, path, rel)) return;
    size_t slash = path.rfind('/');
    std::string parent = path.substr(0, slash);
    if (!make_dirs(parent)) return send_error(res, 500, "cannot create the object's directory");
    std::string tmpl = parent + "/" + OBJECT_PART_PREFIX + path.substr(slash + 1) + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return send_error(res, 500, std::string("cannot create the object: ") + std::strerror(errno));
    std::string temp = name.data();
    uint64_t total = 0;
    bool io_ok = true;
    // Pieces arrive in socket-buffer sizes (CPPHTTPLIB_RECV_BUFSIZ) and go
    // straight to the file.
    bool complete = reader([&](const char* data, size_t n) {
      total += n;
      io_ok = write_all(fd, data, n);
      return io_ok;
    });
    if (complete && io_ok) io_ok = ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!complete || !io_ok) {
      ::unlink(temp.c_str());
      VLOG_WARNING("Discarded incomplete object '%s' after %Q bytes%s.\n", rel.c_str(), total,
                   io_ok ? "" : ", write failed");
      if (!io_ok)
        return send_error(res, 507, std::string("cannot store the object: ") + std::strerror(err));
      return send_error(res, 400, "the object's body did not arrive whole");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return send_error(res, 500, std::string("cannot store the object: ") + std::strerror(errno));
    }
    fsync_dir(parent);
    VLOG_DEBUG("Stored object '%s', %Q bytes.\n", rel.c_str(), total);
    send_json(res, 201, js::Object{{"size", js::Value(total)}});
  });

  s.Get(R"(/d2/pools/v1/([^/]+)/objects/(.+))", [object_path](const Req& req, Res& res) {
    std::string path, rel;
    if (!object_path(req, res, path, rel)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      return send_error(res, 404, "no object '" + rel + "'");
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
    res.set_content_provider(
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
  });

  s.Delete(R"(/d2/pools/v1/([^/]+)/objects/(.+))", [object_path](const Req& req, Res& res) {
    std::string path, rel;
    if (!object_path(req, res, path, rel)) return;
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return send_error(res, 404, "no object '" + rel + "'");
      return send_error(res, 500, std::string("cannot remove the object: ") + std::strerror(errno));
    }
    fsync_dir(path.substr(0, path.rfind('/')));
    send_json(res, 200, js::Object{});
  });

  // ---- catalog
  s.Post(R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/sets)", [this](const Req& req, Res& res) {
    js::Object doc;
    if (!parse_body(req, res, doc)) return;
    // Every piece of the set must be stored before the set becomes visible.
    if (auto* storages = js::object_get_array(doc, "storages"); storages && !storages->empty()) {
      const js::Value& last = storages->back();
      const std::string* pool =
          last.type() == js::obj_type ? js::object_get_str(last.get_obj(), "pool_uuid") : nullptr;
      Pool_Row row;
      if (!pool || !store_.find_pool(*pool, row))
        return send_error(res, 400, "the set's storage pool is unknown");
      std::string uri;
      if (auto* u = js::object_get_str(doc, "uri")) uri = *u;
      if (auto* pieces = js::object_get_array(doc, "pieces")) {
        for (auto& p : *pieces) {
          const std::string* path =
              p.type() == js::obj_type ? js::object_get_str(p.get_obj(), "path") : nullptr;
          if (!path) return send_error(res, 400, "a piece has no \"path\"");
          std::string rel;
          std::string err;
          if (!normalize_object_path(uri + "/" + *path, rel, &err))
            return send_error(res, 400, err);
          struct stat st;
          if (::stat((pool_dir(*pool) + "/" + rel).c_str(), &st) != 0)
            return send_error(res, 409, "piece '" + rel + "' is not stored in pool " + *pool);
        }
      }
    }
    Result r = store_.commit_set(req.matches[1], doc);
    if (!r.ok()) return send_error(res, r.status, r.error);
    send_json(res, r.status, js::Object{});
  });
  s.Post(R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/views/([A-Za-z0-9_]+))",
         [this](const Req& req, Res& res) {
           js::Object query;
           if (!parse_body(req, res, query)) return;
           std::string view = req.matches[2];
           js::Array rows;
           Result r;
           if (view == "catalogs")
             r = store_.view_catalogs(req.matches[1], query, rows);
           else if (view == "restore")
             r = store_.view_restore(req.matches[1], query, rows);
           else
             r = Result::fail(404, "no view '" + view + "'");
           if (!r.ok()) return send_error(res, r.status, r.error);
           send_json(res, 200, js::Object{{"rows", rows}});
         });

  // ---- resources
  s.Get("/d2/r/v2/resources", [this](const Req& req, Res& res) {
    send_json(res, 200, js::Object{{"rows", store_.resources(req.get_param_value("uuid"))}});
  });
  s.Put(R"(/d2/r/v2/resources/([^/]+))", [this](const Req& req, Res& res) {
    js::Object body;
    if (!parse_body(req, res, body)) return;
    const js::Array* flags = js::object_get_array(body, "flags");
    if (!flags) return send_error(res, 400, "\"flags\" must be an array of strings");
    Result r = store_.set_flags(req.matches[1], *flags);
    if (!r.ok()) return send_error(res, r.status, r.error);
    send_json(res, 200,
              js::Object{{"uuid", js::Value(std::string(req.matches[1]))}, {"flags", *flags}});
  });

  // ---- alerts
  s.Post("/d2/alerts/v1", [this](const Req& req, Res& res) {
    js::Object body;
    if (!parse_body(req, res, body)) return;
    Result r = store_.add_alert(body);
    if (!r.ok()) return send_error(res, r.status, r.error);
    send_json(res, 201, js::Object{});
  });
  s.Get("/d2/alerts/v1", [this](const Req& req, Res& res) {
    int64_t limit = -1;
    if (req.has_param("limit")) limit = std::atoll(req.get_param_value("limit").c_str());
    send_json(res, 200, js::Object{{"rows", store_.alerts(req.get_param_value("kind"), limit)}});
  });
}

}  // namespace backupd
}  // namespace corvanta
