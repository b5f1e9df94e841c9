/*
 * Serves backup storage over HTTP: objects are files kept in per-pool directories under the data
 * directory, while pools, backup sets, resources, alerts, retention and verify runs are kept in a
 * catalog through store_. start must succeed before run, which blocks until stop wakes it; every
 * request is first checked for the access key, then dispatched through route_table to a member
 * handler that gets a Call bundling the request and response. Object uploads stream into an
 * Object_Upload sink that drops what it does not finish, and commit_set and sweep_orphans share
 * objects_mutex_, commits holding it shared and the orphan sweep exclusively. Verify runs go to
 * background threads tracked under verify_mutex_ and joined by start_verify or stop.
 */
#include "apps/backupd/server.h"

#include "host/directory.h"
#include "host/durable_file.h"
#include "host/log.h"
#include "host/storage/object_path.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>

namespace js = json_spirit;

namespace corvanta {
namespace backupd {

namespace {

// The given status is kept only when the value can be written; otherwise the answer becomes a 500
// with an error object, whatever status was asked for.
void send_json(Http_Response& res, int status, const js::Value& v) {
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

// Every error answer has the same shape, an object whose single "error" field holds the text.
void send_error(Http_Response& res, int status, const std::string& text) {
  send_json(res, status, js::Object{{"error", js::Value(text)}});
}

// Answers 400 itself and returns false when the body is not JSON or is JSON of another type, so
// callers just return; for example "[1]" parses but is refused, with no reader message appended
// since err stays empty.
bool parse_body(const Http_Request& req, Http_Response& res, js::Object& out) {
  js::Value v;
  std::string err;
  if (!js::read(req.body, v, &err, js::MAX_INPUT_DEPTH) || v.type() != js::obj_type) {
    send_error(res, 400, "the body must be a JSON object" + (err.empty() ? "" : ": " + err));
    return false;
  }
  out = v.get_obj();
  return true;
}

// ORs the XOR of every byte pair instead of stopping at the first difference, so the loop runs
// over the whole key whatever its contents; only a length mismatch returns early.
bool keys_equal(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Builds a random RFC 4122 version 4 UUID: byte 6 gets 4 in its high nibble and byte 8 gets the
// variant bits 10, so a byte 6 of 0xA7 becomes 0x47 and a byte 8 of 0xFF becomes 0xBF; uuid_text
// turns the 16 bytes into text.
std::string new_uuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return uuid_text(b);
}

}  // namespace

Server::Server(Server_Config config) : config_(std::move(config)) {}
Server::~Server() {
  stop();
}

// After start, data_dir is the resolved real path, so every pool directory is absolute.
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

// Returns false with error set at the first step that fails; the steps run in order because later
// ones use earlier results: the resolved data directory, then the catalog, then the HTTP server
// and its routes, then the bound port.
bool Server::start(std::string& error) {
  if (config_.access_key.empty()) {
    error = "the access key is empty";
    return false;
  }
  // realpath needs a buffer of PATH_MAX bytes; it also fails when the directory could not be made,
  // which the same message reports.
  char real[PATH_MAX];
  if (!make_dirs(config_.data_dir) || !::realpath(config_.data_dir.c_str(), real)) {
    error = "cannot use data directory '" + config_.data_dir + "': " + std::strerror(errno);
    return false;
  }
  // From here on pool_dir and file URLs use the resolved path, not the configured text.
  config_.data_dir = real;
  if (!make_dirs(config_.data_dir + "/pools")) {
    error = "cannot create '" + config_.data_dir + "/pools': " + std::strerror(errno);
    return false;
  }
  if (!store_.open(config_.data_dir + "/catalog.db", error)) return false;
  // Temporaries left by writers of an earlier process are swept before any request can arrive.
  sweep(SWEEP_AGE);

  Http_Server_Options opt;
  opt.host = config_.host;
  opt.port = config_.port;
  opt.tls_cert = config_.tls_cert;
  opt.tls_key = config_.tls_key;
  // General handlers share these 8 threads; object routes get their own pool below, so long
  // transfers do not hold up catalog calls.
  opt.threads = 8;
  opt.authorize = [this](const Http_Request_Head& head, Http_Response& res) {
    return access_allowed(head, res);
  };
  http_ = std::make_unique<Http_Server>(opt);
  // A configured thread count of 0 or less still gives the object pool one thread.
  objects_pool_ = http_->add_pool("objects", static_cast<size_t>(std::max(1, config_.threads)));
  routes();
  // Routes must be added before binding; on failure bind has filled error.
  if (!http_->bind(error)) return false;
  // port_ is read back from the bound server, so pool URLs and the port file carry the port really
  // in use rather than the configured one.
  port_ = http_->port();
  // The port file, when configured, is written with a trailing newline and durably before start
  // reports success.
  if (!config_.port_file.empty() &&
      !write_file_durable(config_.port_file, std::to_string(port_) + "\n", 0644, &error))
    return false;
  return true;
}

// Requires a successful start, since http_ is used directly; returns only after stop has set
// stopped_.
bool Server::run() {
  http_->start();
  VLOG_INFO("corvanta-backupd listening on %s:%d (%s), data in %s\n", config_.host.c_str(), port_,
            config_.tls_cert.empty() ? "http" : "https", config_.data_dir.c_str());
  std::unique_lock<std::mutex> lock(run_mutex_);
  run_cond_.wait(lock, [this] { return stopped_; });
  return true;
}

// Safe to reach from the destructor even when start failed early, as http_ is checked first; each
// verify run is cancelled and its thread joined before run is woken.
void Server::stop() {
  if (http_) http_->stop();
  {
    // The lock is held while joining, so no new verify thread can be added meanwhile.
    std::lock_guard<std::mutex> lock(verify_mutex_);
    for (auto& r : verify_runs_) r.second->cancel();
    for (auto& t : verify_threads_)
      if (t.second.joinable()) t.second.join();
    verify_threads_.clear();
  }
  std::lock_guard<std::mutex> lock(run_mutex_);
  stopped_ = true;
  run_cond_.notify_all();
}

// Handlers take this pair instead of two arguments; match(1) is the first capture group of the
// route's pattern.
struct Server::Call {
  Http_Request& req;
  Http_Response& res;
  const std::string& match(size_t i) const { return req.matches[i]; }
};

// Each entry holds method, pattern, a plain handler or a stream handler, and whether it runs on
// the object thread pool; only PUT of an object streams, returning a sink for the body. In OBJECT,
// the first group is the pool (no slash) and the second the rest of the path, slashes included.
const std::vector<Server::Route>& Server::route_table() {
  static const char* OBJECT = R"(/d2/pools/v1/([^/]+)/objects/(.+))";
  static const std::vector<Route> table = {
      {"GET", "/d2/pools/v1", &Server::list_pools, nullptr, false},
      {"POST", "/d2/pools/v1", &Server::create_pool, nullptr, false},
      {"GET", R"(/d2/pools/v1/([^/]+))", &Server::get_pool, nullptr, false},
      {"PUT", OBJECT, nullptr, &Server::put_object, true},
      {"GET", OBJECT, &Server::get_object, nullptr, true},  // also HEAD
      {"DELETE", OBJECT, &Server::delete_object, nullptr, true},
      {"POST", R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/sets)", &Server::commit_set, nullptr, false},
      {"POST", R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/views/([A-Za-z0-9_]+))", &Server::view_catalog,
       nullptr, false},
      {"GET", "/d2/r/v2/resources", &Server::list_resources, nullptr, false},
      {"PUT", R"(/d2/r/v2/resources/([^/]+))", &Server::set_flags, nullptr, false},
      {"POST", "/d2/alerts/v1", &Server::add_alert, nullptr, false},
      {"GET", "/d2/alerts/v1", &Server::list_alerts, nullptr, false},
      {"POST", "/d2/gc/v1", &Server::gc, nullptr, false},
      {"POST", R"(/d2/catalog/v1/([A-Za-z0-9_.-]+)/prune)", &Server::prune, nullptr, false},
      {"POST", "/d2/verify/v1", &Server::start_verify, nullptr, false},
      {"GET", R"(/d2/verify/v1/([A-Za-z0-9-]+))", &Server::verify_status, nullptr, false},
      {"DELETE", R"(/d2/verify/v1/([A-Za-z0-9-]+))", &Server::cancel_verify, nullptr, false},
  };
  return table;
}

// Turns each table entry into an Http_Route whose lambda calls the member through its pointer on
// this, so the server must outlive http_; routes not on the object pool get pool 0, and every
// route gets JSON_BODY_LIMIT.
void Server::routes() {
  for (const Route& r : route_table()) {
    Http_Route route;
    route.method = r.method;
    route.pattern = r.pattern;
    route.pool = r.objects ? objects_pool_ : 0;
    route.body_limit = JSON_BODY_LIMIT;
    if (r.stream) {
      Stream_Handler h = r.stream;
      route.stream = [this, h](Http_Request& req, Http_Response& res) {
        Call c{req, res};
        // The sink returned by the stream handler, or nullptr after an error answer, goes back to
        // the HTTP server.
        return (this->*h)(c);
      };
    } else {
      Handler h = r.handler;
      route.handler = [this, h](Http_Request& req, Http_Response& res) {
        Call c{req, res};
        (this->*h)(c);
      };
    }
    http_->add_route(std::move(route));
  }
}

// Runs on the request head for every route; a missing or empty header is logged as "no" key and a
// mismatch as "wrong", and either case answers 401.
bool Server::access_allowed(const Http_Request_Head& req, Http_Response& res) const {
  const std::string* key = req.header("X-Access-Key");
  if (key && keys_equal(*key, config_.access_key.view())) return true;
  VLOG_WARNING("Refused %s %s from %s: %s access key.\n", req.method.c_str(), req.path.c_str(),
               req.remote.c_str(), !key || key->empty() ? "no" : "wrong");
  send_error(res, 401, "access key required");
  return false;
}

// ---- pools

void Server::list_pools(Call& c) {
  // Every catalog pool is listed, each shaped by pool_info.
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
  // A uuid with a slash would name a subdirectory of pools, so it is refused before
  // normalize_object_path is even asked.
  if (row.uuid.find('/') != std::string::npos || !normalize_object_path(row.uuid, norm))
    return send_error(c.res, 400, "invalid pool uuid");
  if (row.name.empty()) row.name = row.uuid;
  // The directory is made before the catalog row, and the catalog's status and text are passed
  // through on failure.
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
  // The pool is looked up by the first capture group.
  if (!store_.find_pool(c.match(1), row)) return send_error(c.res, 404, "no pool " + c.match(1));
  send_json(c.res, 200, pool_info(row));
}

// ---- objects

bool Server::object_file(Call& c, std::string& path, std::string& rel) {
  // Resolves the pool from capture 1 and the object's normalized relative path from capture 2; on
  // failure it has already answered, 404 or 400, and callers just return.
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

namespace {

// Buffer size of an upload's streamed file: a direct write of 4 MiB keeps
// the disk busier than one of 1 MiB, and the service, unlike a servant,
// has memory to spare for the uploads it takes at once.
constexpr size_t UPLOAD_BUFFER = 4 * STREAM_BUFFER;

// One object upload: the body goes straight into the object's temporary.
// Whatever it does not finish is dropped, with the directories it made.
class Object_Upload : public Http_Body_Sink {
 public:
  // rel_ is kept only for log messages.
  explicit Object_Upload(std::string rel) : rel_(std::move(rel)) {}
  // give_up runs in every case; after finish, made is empty, so no directory of a stored object is
  // removed.
  ~Object_Upload() override {
    if (!done_)
      VLOG_WARNING("Discarded incomplete object '%s' after %Q bytes.\n", rel_.c_str(), file.size());
    give_up();
  }
  // A failed write answers 507 through fail and returns false, which ends the upload.
  bool write(const struct iovec* pieces, size_t count, Http_Response& res) override {
    if (file.write(pieces, count)) return true;
    fail(res);
    return false;
  }
  void finish(Http_Response& res) override {
    // Only a successful commit turns the temporary into the object; a failed one is answered like
    // a failed write.
    if (!file.commit()) return fail(res);
    done_ = true;
    // The directories now hold the stored object and must stay.
    made.clear();
    VLOG_DEBUG("Stored object '%s', %Q bytes.\n", rel_.c_str(), file.size());
    send_json(res, 201, js::Object{{"size", js::Value(file.size())}});
  }
  // Drops the temporary and the directories made for it.
  void give_up() {
    // Directories are removed deepest first, the reverse of how they were recorded; rmdir removes
    // only empty directories, so one that another object already uses stays.
    done_ = true;
    file.abandon();
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    made.clear();
  }

  // Holds the object's temporary from open until commit or abandon.
  Durable_File file;
  std::vector<std::string> made;  // directories made for the object, parents first

 private:
  void fail(Http_Response& res) {
    VLOG_WARNING("Discarded object '%s' after %Q bytes: %s.\n", rel_.c_str(), file.size(),
                 file.error().c_str());
    // The error number is taken before give_up abandons the file; any storage failure answers 507.
    int err = file.error_number();
    give_up();
    send_error(res, 507, std::string("cannot store the object: ") + std::strerror(err));
  }

  std::string rel_;
  // Set once the object is committed or dropped, so the destructor warns only about uploads that
  // ended early.
  bool done_ = false;
};

}  // namespace

// Returns the sink that takes the body, or nullptr after answering; path always holds a '/', since
// object_file joins the pool directory and rel with one.
std::unique_ptr<Http_Body_Sink> Server::put_object(Call& c) {
  std::string path, rel;
  if (!object_file(c, path, rel)) return nullptr;
  std::string dir = path.substr(0, path.rfind('/'));
  auto upload = std::make_unique<Object_Upload>(rel);
  // A directory made here may be removed by another upload that fails at
  // the same time: it is then made again.
  for (int attempt = 0;; ++attempt) {
    std::string why;
    bool dirs = make_dirs(dir, 0755, &why, &upload->made);
    if (dirs && upload->file.open(path, 0600, UPLOAD_BUFFER)) return upload;
    // When directory creation failed, errno still holds its error.
    int err = dirs ? upload->file.error_number() : errno;
    // Only ENOENT after the directories were made is retried, and at most four opens are tried in
    // all (attempts 0 to 3).
    if (dirs && err == ENOENT && attempt < 3) continue;
    upload->give_up();
    VLOG_WARNING("Cannot store object '%s': %s\n", rel.c_str(),
                 dirs ? upload->file.error().c_str() : why.c_str());
    // A name too long for the file system is the client's error (400); anything else is the
    // server's (500).
    send_error(c.res, err == ENAMETOOLONG ? 400 : 500,
               std::string(dirs ? "cannot create the object: "
                                : "cannot create the object's directory: ") +
                   std::strerror(err));
    return nullptr;
  }
}

// Answers 404 for a missing path and for anything that is not a regular file, such as a directory.
void Server::get_object(Call& c) {
  std::string path, rel;
  if (!object_file(c, path, rel)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return send_error(c.res, 404, "no object '" + rel + "'");
  }
  // Sent by the server in big windows read ahead of the socket (sendfile
  // over plain TCP). One byte range may be asked for, so that a client can
  // read an object on several connections at once.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  c.res.set_header("Accept-Ranges", "bytes");
  uint64_t first = 0, last = 0;
  const std::string* range = c.req.header("Range");
  // With no Range header the whole file is sent; e.g. for a 1000-byte object, a range parsed to
  // first 100 and last 199 sends 100 bytes with 206 and "bytes 100-199/1000".
  switch (range ? parse_byte_range(*range, size, first, last) : Byte_Range::WHOLE) {
    case Byte_Range::WHOLE:
      // The descriptor passes to the response here and in PART; only the unsatisfiable case closes
      // it itself.
      return c.res.set_file(fd, size, "application/octet-stream");
    case Byte_Range::PART:
      c.res.status = 206;
      c.res.set_file(fd, last - first + 1, "application/octet-stream", first);
      c.res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
      return;
    case Byte_Range::UNSATISFIABLE:
      ::close(fd);
      c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return send_error(c.res, 416,
                        "the range is outside the object's " + std::to_string(size) + " bytes");
  }
}

// A missing object answers 404; the directories of a removed object are left in place even when
// empty.
void Server::delete_object(Call& c) {
  std::string path, rel;
  if (!object_file(c, path, rel)) return;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return send_error(c.res, 404, "no object '" + rel + "'");
    return send_error(c.res, 500, std::string("cannot remove the object: ") + std::strerror(errno));
  }
  // The parent directory is synced so the removal is made durable before success is answered.
  fsync_dir(path.substr(0, path.rfind('/')));
  send_json(c.res, 200, js::Object{});
}

// ---- catalog

void Server::commit_set(Call& c) {
  // The store's own status is used for both failure and success answers.
  js::Object doc;
  if (!parse_body(c.req, c.res, doc)) return;
  // Every piece of the set must be a stored object of the set's pool before
  // the set becomes visible, whatever else the document says.
  std::vector<Piece_Ref> pieces;
  std::string why;
  // set_pieces refuses a malformed piece list with its reason before any file is checked.
  if (!set_pieces(doc, pieces, why)) return send_error(c.res, 400, why);
  // Held shared until the set is committed, so sweep_orphans, which takes it exclusively, cannot
  // remove a piece between this check and the catalog naming it.
  std::shared_lock<std::shared_mutex> objects(objects_mutex_);
  for (auto& p : pieces) {
    Pool_Row row;
    if (!store_.find_pool(p.pool, row))
      return send_error(c.res, 400, "the set's storage pool is unknown");
    struct stat st;
    if (::stat((pool_dir(p.pool) + "/" + p.path).c_str(), &st) != 0)
      return send_error(c.res, 409, "piece '" + p.path + "' is not stored in pool " + p.pool);
    if (!S_ISREG(st.st_mode))
      return send_error(c.res, 409,
                        "piece '" + p.path + "' is not a stored object in pool " + p.pool);
  }
  Result r = store_.commit_set(c.match(1), doc);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  send_json(c.res, r.status, js::Object{});
}

// Capture 1 is the catalog group and capture 2 the view; only "catalogs" and "restore" exist, any
// other name answers 404 through the same error path.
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
  // The uuid query parameter is handed to the store as is.
  send_json(c.res, 200, js::Object{{"rows", store_.resources(c.req.param("uuid"))}});
}

// Only the body's shape is checked here; the store judges the flags themselves, and on success the
// resource uuid and the flags are echoed back.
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
  // The whole body is stored as the alert; the store answers what it refuses.
  Result r = store_.add_alert(body);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  send_json(c.res, 201, js::Object{});
}

void Server::list_alerts(Call& c) {
  int64_t limit = -1;
  // Without limit, -1 goes to the store; atoll turns non-numeric text such as "abc" into 0.
  if (c.req.has_param("limit")) limit = std::atoll(c.req.param("limit").c_str());
  send_json(c.res, 200, js::Object{{"rows", store_.alerts(c.req.param("kind"), limit)}});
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

namespace {

// Seconds from a request body key, at least min_age; false when it answered an error.
bool age_of(const js::Object& body, const char* key, int64_t min_age, int64_t& age,
            Http_Response& res) {
  // An absent key leaves age at its default; a value that is not an integer or below min_age
  // answers 400, e.g. 30 when the minimum is 60.
  const js::Value* v = js::object_get_value(body, key);
  if (!v) return true;
  if (v->type() != js::int_type || v->get_int64() < min_age) {
    send_error(res, 400,
               std::string("\"") + key + "\" must be a number of seconds, at least " +
                   std::to_string(min_age));
    return false;
  }
  age = v->get_int64();
  return true;
}

// Recurses through one pool's directories and removes regular files older than before whose
// "pool/relative path" key, e.g. "p1/a/b", is not in named; directories are never removed and an
// unreadable directory is skipped silently.
void walk_orphans(const std::string& dir, const std::string& rel, const std::string& pool,
                  const std::set<std::string>& named, time_t before, Orphan_Result& r) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Temporaries are the writers' (sweep_part_files takes those of the dead).
    if (n.compare(0, std::strlen(OBJECT_PART_PREFIX), OBJECT_PART_PREFIX) == 0) continue;
    std::string path = dir + "/" + n, name = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // lstat does not follow links, so a symbolic link is neither entered nor removed.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_orphans(path, name, pool, named, before, r);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_mtime > before || named.count(pool + "/" + name)) continue;
    if (::unlink(path.c_str()) != 0) {
      VLOG_WARNING("Cannot remove orphan object '%s' of pool %s: %s.\n", name.c_str(), pool.c_str(),
                   std::strerror(errno));
      ++r.failed;
      continue;
    }
    VLOG_INFO("Removed orphan object '%s' of pool %s (%Q bytes).\n", name.c_str(), pool.c_str(),
              static_cast<uint64_t>(st.st_size));
    ++r.files;
    r.bytes += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
}

}  // namespace

// Exclusive for the whole sweep, so no commit_set can check or commit pieces while the named set
// is read and files are removed.
Orphan_Result Server::sweep_orphans(int64_t older_than) {
  Orphan_Result r;
  // No commit checks its pieces while the sweep decides what nobody names.
  std::unique_lock<std::shared_mutex> objects(objects_mutex_);
  std::set<std::string> named;
  Result n = store_.named_objects(named);
  // When the catalog cannot be read nothing is removed, since every object would look unnamed; the
  // single failure is counted.
  if (!n.ok()) {
    VLOG_ERROR("Cannot sweep orphan objects: the catalog cannot be read: %s\n", n.error.c_str());
    ++r.failed;
    return r;
  }
  // Only files modified at or before this time go: with older_than 3600, anything written in the
  // last hour stays.
  time_t before = time(nullptr) - static_cast<time_t>(older_than);
  std::vector<Pool_Row> pools = store_.list_pools();
  for (auto& p : pools) walk_orphans(pool_dir(p.uuid), "", p.uuid, named, before, r);
  VLOG_INFO("Swept %d pools: removed %Q orphan objects (%Q bytes) older than %d s%s.\n",
            static_cast<int>(pools.size()), r.files, r.bytes, static_cast<int>(older_than),
            r.failed ? ", some could not be removed" : "");
  return r;
}

// Both ages are optional, default to SWEEP_AGE and ORPHAN_AGE, and have their own minimums;
// failures of both sweeps are summed in the answer.
void Server::gc(Call& c) {
  js::Object body;
  if (!parse_body(c.req, c.res, body)) return;
  int64_t older_than = SWEEP_AGE, orphans_older_than = ORPHAN_AGE;
  if (!age_of(body, "older_than", SWEEP_MIN_AGE, older_than, c.res) ||
      !age_of(body, "orphans_older_than", ORPHAN_MIN_AGE, orphans_older_than, c.res))
    return;
  Sweep_Result r = sweep(older_than);
  Orphan_Result o = sweep_orphans(orphans_older_than);
  send_json(c.res, 200,
            js::Object{{"removed", js::Value(r.files)},
                       {"bytes", js::Value(r.bytes)},
                       {"live", js::Value(r.live)},
                       {"failed", js::Value(r.failed + o.failed)},
                       {"orphans", js::Value(o.files)},
                       {"orphan_bytes", js::Value(o.bytes)}});
}

// ---- retention

void Server::prune(Call& c) {
  js::Object body;
  if (!parse_body(c.req, c.res, body)) return;
  Retention_Rules rules;
  js::Object filter;
  bool dry_run = false;
  int64_t orphans_older_than = ORPHAN_AGE;
  // Each bad field throws its message, turning the first invalid field into a single 400 answer.
  try {
    for (auto rule :
         {std::make_pair("keep_last", &rules.last), std::make_pair("keep_daily", &rules.daily),
          std::make_pair("keep_weekly", &rules.weekly),
          std::make_pair("keep_monthly", &rules.monthly)}) {
      const js::Value* v = js::object_get_value(body, rule.first);
      if (!v) continue;
      // Each keep count must be an integer from 0 to 1000000.
      if (v->type() != js::int_type || v->get_int64() < 0 || v->get_int64() > 1000000)
        throw std::runtime_error(std::string("\"") + rule.first +
                                 "\" must be a number of sets, 0 or more");
      *rule.second = static_cast<int>(v->get_int64());
    }
    if (const js::Value* v = js::object_get_value(body, "filter")) {
      if (v->type() != js::obj_type) throw std::runtime_error("\"filter\" must be an object");
      filter = v->get_obj();
    }
    // dry_run may be absent, but when present it must read as a boolean.
    if (js::object_get_value(body, "dry_run") && !js::object_get(body, "dry_run", dry_run))
      throw std::runtime_error("\"dry_run\" must be true or false");
  } catch (const std::exception& e) {
    return send_error(c.res, 400, e.what());
  }
  if (!age_of(body, "orphans_older_than", ORPHAN_MIN_AGE, orphans_older_than, c.res)) return;
  // A prune that keeps nothing would remove every set of the machines.
  if (!rules.any())
    return send_error(c.res, 400,
                      "no retention rule keeps any set: give keep_last, keep_daily, keep_weekly "
                      "or keep_monthly above 0");
  struct tm local;
  time_t now = time(nullptr);
  // Seconds east of UTC from the local time zone, 0 if localtime_r fails, handed to the store with
  // the rules.
  int64_t utc_offset = localtime_r(&now, &local) ? static_cast<int64_t>(local.tm_gmtoff) : 0;
  Prune_Outcome out;
  Result r = store_.prune(c.match(1), filter, rules, utc_offset, dry_run, out);
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  int64_t kept = 0, gone = 0;
  for (auto& d : out.decisions) {
    bool keep = false;
    js::object_get(d.get_obj(), "keep", keep);
    // A decision without a "keep" field counts as removed.
    ++(keep ? kept : gone);
  }
  js::Array objects;
  for (auto& o : out.objects) objects.push_back(js::Value(o.pool + "/" + o.path));
  js::Object answer{{"dry_run", js::Value(dry_run)},
                    {"decisions", js::Value(out.decisions)},
                    {"kept_sets", js::Value(kept)},
                    {"removed_sets", js::Value(gone)},
                    {"objects", js::Value(objects)}};
  // A dry run answers before any file is touched.
  if (dry_run) return send_json(c.res, 200, answer);
  VLOG_INFO("Pruned %d backup sets of group %s (%d kept); removing %d objects.\n",
            static_cast<int>(gone), c.match(1).c_str(), static_cast<int>(kept),
            static_cast<int>(out.objects.size()));
  if (config_.fault == "prune-after-catalog" && gone > 0) {
    VLOG_WARNING("Fault prune-after-catalog: ending before the objects are removed.\n");
    // _Exit ends the process at once, without destructors, leaving the catalog already pruned and
    // the listed objects on disk.
    std::_Exit(86);
  }
  // The catalog no longer names these: whatever is not removed now is an
  // orphan for a later sweep.
  uint64_t removed = 0, bytes = 0, failed = 0;
  for (auto& o : out.objects) {
    std::string path = pool_dir(o.pool) + "/" + o.path;
    struct stat st;
    // The size is read before unlinking; an object already gone (ENOENT) counts neither as removed
    // nor as failed.
    uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      bytes += size;
    } else if (errno != ENOENT) {
      VLOG_WARNING("Cannot remove object '%s' of pool %s: %s.\n", o.path.c_str(), o.pool.c_str(),
                   std::strerror(errno));
      ++failed;
    }
  }
  // Objects the catalog named before only through the pruned sets, but not listed here, are caught
  // by this orphan sweep.
  Orphan_Result orphans = sweep_orphans(orphans_older_than);
  answer.set("removed_objects", removed);
  answer.set("removed_bytes", bytes);
  answer.set("orphans", orphans.files);
  answer.set("orphan_bytes", orphans.bytes);
  answer.set("failed", failed + orphans.failed);
  send_json(c.res, 200, answer);
}

// ---- verify

void Server::start_verify(Call& c) {
  js::Object body;
  // The body is validated by request.load, and a named pool must exist.
  if (!parse_body(c.req, c.res, body)) return;
  Verify_Request request;
  std::string why;
  if (!request.load(body, why)) return send_error(c.res, 400, why);
  Pool_Row row;
  if (!request.pool.empty() && !store_.find_pool(request.pool, row))
    return send_error(c.res, 404, "no pool " + request.pool);
  std::string id = new_uuid();
  auto run = std::make_shared<Verify_Run>(
      id, store_, [this](const std::string& pool) { return pool_dir(pool); }, request);
  // Planning happens before the run is registered, so a plan failure leaves no entry behind.
  Result r = run->plan();
  if (!r.ok()) return send_error(c.res, r.status, r.error);
  {
    std::lock_guard<std::mutex> lock(verify_mutex_);
    // Finished runs beyond the newest few are forgotten.
    size_t finished = 0;
    // Finished runs are dropped until VERIFY_RUNS_KEPT minus one remain, leaving room beside the
    // new run; e.g. with exactly VERIFY_RUNS_KEPT finished, one is erased.
    for (auto& v : verify_runs_) finished += v.second->finished();
    for (auto it = verify_runs_.begin();
         it != verify_runs_.end() && finished >= VERIFY_RUNS_KEPT;) {
      if (it->second->finished()) {
        it = verify_runs_.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
    // Threads of finished runs are joined and forgotten here, so joins happen without waiting.
    for (auto it = verify_threads_.begin(); it != verify_threads_.end();) {
      if (!it->first->finished()) {
        ++it;
        continue;
      }
      it->second.join();
      it = verify_threads_.erase(it);
    }
    verify_runs_[id] = run;
    try {
      verify_threads_.emplace_back(run, std::thread([run] { run->run(); }));
    } catch (const std::exception& e) {
      verify_runs_.erase(id);
      return send_error(c.res, 500, std::string("cannot start the verify: ") + e.what());
    }
  }
  VLOG_INFO("Started verify %s.\n", id.c_str());
  // 202 with the run's status at start.
  send_json(c.res, 202, run->status());
}

void Server::verify_status(Call& c) {
  // The shared pointer keeps the run alive after the lock is released, even if start_verify erases
  // its entry meanwhile.
  std::shared_ptr<Verify_Run> run;
  {
    std::lock_guard<std::mutex> lock(verify_mutex_);
    auto it = verify_runs_.find(c.match(1));
    if (it != verify_runs_.end()) run = it->second;
  }
  if (!run) return send_error(c.res, 404, "no verify " + c.match(1));
  send_json(c.res, 200, run->status());
}

void Server::cancel_verify(Call& c) {
  std::shared_ptr<Verify_Run> run;
  {
    std::lock_guard<std::mutex> lock(verify_mutex_);
    auto it = verify_runs_.find(c.match(1));
    if (it != verify_runs_.end()) run = it->second;
  }
  if (!run) return send_error(c.res, 404, "no verify " + c.match(1));
  // The thread is not joined here; start_verify or stop joins it once the run has ended.
  run->cancel();
  send_json(c.res, 200, run->status());
}

}  // namespace backupd
}  // namespace corvanta
