/*
 * Serves a simulated virtualization management API over HTTP from one JSON state object, st_,
 * loaded from state.json or built from a fixture and rewritten atomically after changes. handle
 * turns thrown errors into JSON error envelopes; dispatch applies injected faults, matches the
 * route table by path segments, checks the session cookie and calls the handler with captured
 * placeholders and the parsed body. Operations become tasks that start_task either finishes at
 * once or queues in pending_ for the background task_loop thread. The mutex mu_ guards st_,
 * sessions, faults and the task queue.
 */
#include "apps/cnware-sim/simulator.h"

#include "apps/cnware-sim/enums.h"
#include "apps/cnware-sim/rbd_volume_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cnware_sim {

namespace fs = std::filesystem;

// The route table is filled at construction, so it is fixed before any request; state and the task
// thread come later from init.
Simulator::Simulator() {
  add_routes();
}

// shutdown returns at once when already called, so an explicit earlier shutdown makes this call
// harmless.
Simulator::~Simulator() {
  shutdown();
}

// The pattern is stored already split, so dispatch compares segment by segment; json_body asks
// dispatch to parse a non-empty body as a JSON object before the handler runs.
void Simulator::route(const char* method, const char* pattern, Handler h, bool json_body) {
  routes_.push_back(Route{method, split(pattern, '/'), h, json_body});
}

// dispatch takes the first route whose segments and method match, so among routes of equal length
// and method a literal path has to come before a placeholder path that could also match it.
void Simulator::add_routes() {
  // Identity.
  route("POST", "/api/login", &Simulator::h_login, true);
  route("GET", "/api/identity/about/us/product", &Simulator::h_product);
  route("GET", "/api/identity/users", &Simulator::h_users);
  route("GET", "/api/identity/roles/{roleId}", &Simulator::h_role);
  route("GET", "/api/identity/secrets", &Simulator::h_secrets);
  // Compute inventory.
  route("GET", "/api/compute/pools", &Simulator::h_pools);
  route("GET", "/api/compute/pools/{poolId}", &Simulator::h_pool);
  route("GET", "/api/compute/clusters/lists", &Simulator::h_clusters);
  route("GET", "/api/compute/clusters/{clusterId}", &Simulator::h_cluster);
  route("GET", "/api/compute/stat/resources/cluster/{clusterId}", &Simulator::h_cluster_stat);
  route("GET", "/api/compute/hosts", &Simulator::h_hosts);
  route("GET", "/api/compute/hosts/{hostId}", &Simulator::h_host);
  route("GET", "/api/compute/hosts/{hostId}/freeMemory", &Simulator::h_host_memory);
  route("GET", "/api/compute/stat/resources/host/{hostId}", &Simulator::h_host_stat);
  route("GET", "/api/compute/hosts/{hostId}/portGroups/v2", &Simulator::h_port_groups);
  // Machines.
  route("GET", "/api/compute/domains", &Simulator::h_domains);
  route("GET", "/api/compute/domains/chk/unique", &Simulator::h_domain_unique);
  route("GET", "/api/compute/domains/{domainId}", &Simulator::h_domain);
  route("POST", "/api/compute/domains", &Simulator::h_create_domain, true);
  route("DELETE", "/api/compute/domains/{domainId}/{delete_type}", &Simulator::h_delete_domain);
  route("POST", "/api/compute/domains/health", &Simulator::h_health, true);
  route("POST", "/api/compute/domains/{domainId}/boot", &Simulator::h_boot, true);
  route("GET", "/api/compute/domains/{domainId}/domainDiskInfo", &Simulator::h_domain_disks);
  route("POST", "/api/compute/domains/{domainId}/devices/disk", &Simulator::h_add_disk, true);
  route("POST", "/api/compute/domains/{domainId}/vols/{volId}/deleteType/{deleteType}",
        &Simulator::h_delete_disk);
  route("GET", "/api/compute/domains/{domainId}/domainInterfaceInfo",
        &Simulator::h_domain_interfaces);
  route("POST", "/api/compute/domains/{domainId}/devices/interface", &Simulator::h_add_interface,
        true);
  route("PATCH", "/api/compute/domains/{domainId}/act/{action}", &Simulator::h_power);
  // Snapshots.
  route("GET", "/api/compute/domains/{domainId}/snapshots", &Simulator::h_snapshots);
  route("POST", "/api/compute/domains/{domainId}/snapshots", &Simulator::h_create_snapshot, true);
  route("GET", "/api/compute/domains/{domainId}/snapshots/{snapshotName}", &Simulator::h_snapshot);
  route("DELETE", "/api/compute/domains/{domainId}/snapshots/{snapshotName}",
        &Simulator::h_delete_snapshot, true);
  route("PATCH", "/api/compute/domains/{domainId}/snapshots/{snapshotName}/act/revert",
        &Simulator::h_revert_snapshot);
  route("POST", "/api/compute/custom/domains/{domainId}/snapshots", &Simulator::h_create_custom,
        true);
  route("GET", "/api/compute/custom/domainBackup/{taskId}", &Simulator::h_custom_snapshot);
  route("POST", "/api/compute/custom/domains/del/snapshot/{taskId}", &Simulator::h_delete_custom);
  // Storage.
  route("GET", "/api/storage/storagePools/{storagePoolId}/storageVolumes", &Simulator::h_volumes);
  route("POST", "/api/storage/storagePools/{storagePoolId}/storageVolume",
        &Simulator::h_create_volume, true);
  route("GET", "/api/storage/storageVolumes/{volId}", &Simulator::h_volume);
  route("POST", "/api/storage/storageVolumes/{volId}/delete", &Simulator::h_delete_volume, true);
  route("POST", "/api/storage/storagePools/{storagePoolId}/batchDelStorageVolumes",
        &Simulator::h_batch_delete, true);
  route("GET", "/api/storage/storagePools", &Simulator::h_storage_pools);
  route("GET", "/api/storage/storagePools/{storagePoolId}", &Simulator::h_storage_pool);
  route("POST", "/api/storage/stores", &Simulator::h_stores, true);
  route("GET", "/api/storage/stores/{storeId}", &Simulator::h_store);
  route("POST", "/api/storage/stores/rbd", &Simulator::h_add_store, true);
  // The rbd and ipSan paths share one handler.
  route("POST", "/api/storage/stores/ipSan", &Simulator::h_add_store, true);
  route("POST", "/api/storage/stores/resources", &Simulator::h_resources, true);
  route("GET", "/api/storage/resources/{resourceId}", &Simulator::h_resource);
  // Tags and business groups.
  route("GET", "/api/tag/tags/list", &Simulator::h_tags);
  route("GET", "/api/tag/tags/associate", &Simulator::h_tags_of);
  route("GET", "/api/tag/tags/{tagId}/associate", &Simulator::h_tagged);
  route("POST", "/api/tag/tags/batch/associate", &Simulator::h_associate, true);
  route("GET", "/api/compute/domainBusinessGroups/tree", &Simulator::h_groups);
  route("GET", "/api/compute/domainBusinessGroups/{domainBusinessGroupId}/domains",
        &Simulator::h_group_domains);
  route("POST", "/api/compute/domainBusinessGroups/{domainBusinessGroupId}/update",
        &Simulator::h_update_group, true);
  // Tasks.
  route("GET", "/api/notify/tasks/{taskId}/info", &Simulator::h_task);
  // Administration of the simulator itself.
  route("GET", "/sim/volumes/{volId}/data", &Simulator::h_sim_read);
  route("PUT", "/sim/volumes/{volId}/data", &Simulator::h_sim_write);
  route("GET", "/sim/volumes/{volId}/checksum", &Simulator::h_sim_checksum);
  route("POST", "/sim/faults", &Simulator::h_sim_fault, true);
  route("DELETE", "/sim/faults", &Simulator::h_sim_clear_faults);
  route("POST", "/sim/tasks/next", &Simulator::h_sim_task_fault, true);
  route("POST", "/sim/sessions/expire", &Simulator::h_sim_expire);
  route("POST", "/sim/config", &Simulator::h_sim_config, true);
  route("GET", "/sim/state", &Simulator::h_sim_state);
  route("GET", "/sim/ceph", &Simulator::h_sim_ceph);
  route("GET", "/sim/stats", &Simulator::h_sim_stats);
  route("DELETE", "/sim/stats", &Simulator::h_sim_reset_stats);
}

// ---------------------------------------------------------------- startup

namespace {

// A file holding one JSON object; what names it in the error.
bool read_json_object(const std::string& path, const char* what, js::Value& v, std::string& err) {
  std::ifstream in(path);
  // The comma operator lets one statement set the message and yield false.
  if (!in) return err = std::string("cannot read ") + what + " " + path, false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string perr;
  // Valid JSON that is not an object fails too, with an empty parser message after the colon.
  if (!js::read(ss.str(), v, &perr) || v.type() != js::obj_type)
    return err = std::string("bad ") + what + " " + path + ": " + perr, false;
  return true;
}

}  // namespace

bool Simulator::init(const Options& opts, std::string& err) {
  // Options are copied first because the state path, the Ceph settings and later task delays are
  // all read from opts_.
  opts_ = opts;
  std::error_code ec;
  fs::create_directories(opts_.state_dir, ec);
  if (ec)
    return err = "cannot create state directory " + opts_.state_dir + ": " + ec.message(), false;
  // The file-backed volume store is rooted in the same directory as state.json.
  files_.reset(new File_Volume_Store(opts_.state_dir));
  std::string state_file = opts_.state_dir + "/state.json";
  try {
    // The lock is held across loading, Ceph setup and the first save, and released before the task
    // thread starts below.
    std::lock_guard<std::mutex> lock(mu_);
    if (fs::exists(state_file)) {
      js::Value v;
      if (!read_json_object(state_file, "state file", v, err)) return false;
      st_ = std::move(v.get_obj());
      // Tasks cut short by the last stop end as failures.
      for (auto& kv : obj(st_, "tasks")) {
        js::Object& t = kv.second.get_obj();
        int64_t s = get_i(t, "status");
        if (s == 0 || s == 1) {
          t["status"] = 4;
          arr(t, "taskDetails")
              .push_back(js::Object{
                  {"id", 1}, {"message", "interrupted by a restart of the management node"}});
        }
      }
      if (!setup_ceph(err)) return false;
      reattach_agent_disks();
    } else {
      // A fresh start needs a fixture; the state built from it is saved below, so later starts
      // take the saved-state branch.
      if (opts_.fixture.empty())
        return err = "no state in " + opts_.state_dir + " and no --fixture", false;
      js::Value v;
      if (!read_json_object(opts_.fixture, "fixture", v, err)) return false;
      load_fixture(v.get_obj());
      if (opts_.extra_machines) generate_machines(opts_.extra_machines);
      if (!setup_ceph(err)) return false;
      create_fixture_volumes();
    }
    // Both branches end with a save, so a fresh start writes state.json and the tasks failed by a
    // restart are persisted.
    if (!save_locked(err)) return false;
  } catch (const std::exception& e) {
    // Exceptions from parsing, fixture loading or Ceph setup are reported through err like the
    // other failures instead of escaping init.
    return err = e.what(), false;
  }
  // The task thread starts only after the state is loaded and saved.
  task_thread_ = std::thread([this] { task_loop(); });
  return true;
}

// stopping_ is set under mu_ so the task loop sees it on its next check; the notify ends a pending
// wait_for early, and join waits for the loop's current pass, including any action it runs, before
// attachments are released.
void Simulator::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  task_cv_.notify_all();
  if (task_thread_.joinable()) task_thread_.join();
  attacher_.release_all();
}

// Runs with mu_ held by the caller. The text goes to state.json.tmp, is synced and then renamed
// over state.json, so a crash leaves either the old or the new complete file. saves_ counts every
// attempt, failed ones included.
bool Simulator::save_locked(std::string& err) {
  ++saves_;
  update_stats_locked();
  std::string file = opts_.state_dir + "/state.json";
  std::string tmp = file + ".tmp";
  std::string text = js::write(js::Value(st_));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return err = "cannot write " + tmp, false;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes from done until all text is out;
  // an error or a zero-byte write abandons the temporary file.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return err = "cannot write " + tmp, false;
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return err = "cannot rename " + tmp, false;
  return true;
}

// For request handlers: a failed save becomes a 500 response through handle.
void Simulator::save_or_throw() {
  std::string err;
  if (!save_locked(err)) throw Http_Error(500, "failed to save state: " + err);
}

// The Ceph cluster of DISTRIBUTE pools: --ceph-conf, else the one the state
// (or the fixture) names under "ceph". Its RBD stores then carry the
// monitor address as "ip" and "chap" true (cephx), as CNware shows them.
bool Simulator::setup_ceph(std::string& err) {
  // A --ceph-conf file replaces any "ceph" entry already in the state.
  if (!opts_.ceph_conf.empty()) {
    js::Value v;
    if (!read_json_object(opts_.ceph_conf, "Ceph settings", v, err)) return false;
    st_["ceph"] = std::move(v.get_obj());
  }
  const js::Object* conf = js::object_get_object(st_, "ceph");
  // Without Ceph settings no RBD store is created and the call still succeeds.
  if (!conf) return true;
  Ceph_Settings settings;
  if (!Ceph_Settings::from_json(*conf, settings, err)) return false;
  st_["ceph"] = settings.to_json();  // only what is needed stays in the state
  rbd_ = make_rbd_store(settings, err);
  if (!rbd_) return err = "the Ceph cluster of DISTRIBUTE pools is unusable: " + err, false;
  rbd_pool_ = settings.pool;
  // Every RBD store record is rewritten on each start, so a changed monitor address in the
  // settings reaches the stores; chap is true only when a key is set.
  for (auto& v : arr(st_, "stores")) {
    js::Object& s = v.get_obj();
    if (get_i(s, "type") != STORE_RBD) continue;
    s["ip"] = settings.mon_host;
    s["chap"] = !settings.key.empty();
  }
  return true;
}

// Only the disks of the machine named by "agentMachine" are reattached; each disk flagged attached
// is attached again and its new device path stored in "dev". A failure is logged and the disk left
// as recorded, so startup goes on.
void Simulator::reattach_agent_disks() {
  js::Object* agent = find("machines", get_s(st_, "agentMachine"));
  if (!agent) return;
  for (auto& dv : arr(*agent, "disks")) {
    js::Object& d = dv.get_obj();
    js::Object* vol = find("volumes", get_s(d, "volId"));
    if (!vol) continue;
    // An empty local path skips attaching; err then stays empty in the log line.
    std::string path = store_for(*vol).local_path(vref(*vol));
    std::string dev, err;
    if (!path.empty() && get_b(d, "attached") &&
        attacher_.attach(get_s(d, "volId"), path, dev, err))
      d["dev"] = dev;
    else if (get_b(d, "attached"))
      std::fprintf(stderr, "cnware-sim: cannot attach volume %s again: %s\n",
                   get_s(d, "volId").c_str(), err.c_str());
  }
}

// ---------------------------------------------------------------- requests

void Simulator::reply(httplib::Response& res, int status, const js::Value& v) {
  res.status = status;
  res.set_content(js::write(v), "application/json;charset=UTF-8");
}

namespace {

// Unlisted codes get the generic "Error" reason text.
const char* status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

js::Object Simulator::error_body(int status, const std::string& message, const std::string& path,
                                 int code) {
  js::Object o;
  o.set("status", status);
  o.set("error", status_text(status));
  o.set("message", message);
  o.set("path", path);
  // Business errors add errorCode and the exception class name; plain HTTP errors carry only
  // status, error, message and path.
  if (code != 0) {
    o.set("errorCode", code);
    o.set("exception", "com.cnware.common.exception.BusinessException");
  }
  return o;
}

void Simulator::handle(const httplib::Request& req, httplib::Response& res) {
  try {
    dispatch(req, res);
  } catch (const Http_Error& e) {
    reply(res, e.status, error_body(e.status, e.what(), req.path, e.code));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cnware-sim: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                 e.what());
    reply(res, 500, error_body(500, e.what(), req.path, 0));
  }
}

bool Simulator::apply_fault(const httplib::Request& req, httplib::Response& res) {
  Fault f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& x) {
      if (!x.method.empty() && x.method != "*" && x.method != req.method) return false;
      if (!x.path.empty() && x.path.back() == '*')
        return req.path.compare(0, x.path.size() - 1, x.path, 0, x.path.size() - 1) == 0;
      return x.path == req.path;
    });
    if (it == faults_.end()) return false;
    // The fault is copied so the delay below runs without mu_, letting other requests and the task
    // loop proceed.
    f = *it;
    if (--it->remaining <= 0) faults_.erase(it);
  }
  if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  // The provider promises 4096 bytes and fails on its first call, so the client sees a truncated
  // response.
  if (f.drop) {
    // Headers go out, then the connection closes before the promised body.
    res.set_content_provider(4096, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  // A fault with status 0 and no drop only delays; returning false lets the request be served
  // normally.
  if (f.status == 0) return false;  // a pure delay
  res.status = f.status;
  if (f.raw)
    res.set_content(f.raw_body, "text/plain;charset=UTF-8");
  else
    res.set_content(f.body.is_null() ? std::string() : js::write(f.body),
                    "application/json;charset=UTF-8");
  return true;
}

// The Cookie header is split at ';' and leading spaces are skipped; if SESSION= appears more than
// once, the last value wins.
bool Simulator::check_session(const httplib::Request& req) {
  std::string cookie = req.get_header_value("Cookie");
  std::string sid;
  for (const std::string& part : split(cookie, ';')) {
    size_t b = part.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    if (part.compare(b, 8, "SESSION=") == 0) sid = part.substr(b + 8);
  }
  if (sid.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(sid);
  int64_t now = now_ms();
  if (it == sessions_.end()) return false;
  // sessions_ maps a session id to its expiry in milliseconds; an expired entry is removed on its
  // first use after expiry.
  if (it->second <= now) {
    sessions_.erase(it);
    return false;
  }
  // Each valid request pushes the expiry forward: with session_lifetime_s 1800 it becomes now +
  // 1,800,000 ms.
  it->second = now + opts_.session_lifetime_s * 1000;  // idle time-out
  return true;
}

// Only /api/ paths get faults and session checks; /sim/ administration paths need neither.
void Simulator::dispatch(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  bool api = path.rfind("/api/", 0) == 0;
  // Faults apply before routing and the login check, so they also hit unknown paths and requests
  // without a session.
  if (api && apply_fault(req, res)) return;
  std::vector<std::string> segs = split(path, '/');
  const Route* found = nullptr;
  bool other_method = false;
  Ctx c{req, res, {}, {}};
  // A route matches when the segment counts are equal and every literal segment is equal; a
  // "{name}" segment captures the request segment under name, so
  // "/api/compute/hosts/h1/freeMemory" gives hostId "h1". A path match with another method only
  // marks a possible 405.
  for (const Route& r : routes_) {
    if (r.segs.size() != segs.size()) continue;
    std::map<std::string, std::string> p;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& s = r.segs[i];
      if (s.size() > 2 && s.front() == '{' && s.back() == '}')
        p[s.substr(1, s.size() - 2)] = segs[i];
      else
        ok = s == segs[i];
    }
    if (!ok) continue;
    if (r.method != req.method) {
      other_method = true;
      continue;
    }
    found = &r;
    c.p = std::move(p);
    break;
  }
  // The session check comes before the 404 and 405 decisions, so an unauthenticated API call gets
  // 401 even for a path that does not exist.
  if (api && path != "/api/login" && !check_session(req))
    throw Http_Error(401, "login required: no valid session");
  if (!found) {
    if (other_method) throw Http_Error(405, "method " + req.method + " not allowed on " + path);
    throw Http_Error(404, "no such path: " + path);
  }
  // An empty body leaves c.body empty instead of failing, so handlers see no fields rather than an
  // error.
  if (found->json_body && !req.body.empty()) {
    js::Value v;
    std::string perr;
    if (!js::read(req.body, v, &perr)) throw Http_Error(400, "malformed JSON body: " + perr);
    if (v.type() != js::obj_type) throw Http_Error(400, "the body must be a JSON object");
    c.body = std::move(v.get_obj());
  }
  (this->*(found->h))(c);
}

// ---------------------------------------------------------------- tasks

std::string Simulator::start_task(const std::string& name, const std::string& target, Action action,
                                  const std::string& id_in) {
  // Uses st_, task_faults_ and save_locked, so the caller holds mu_. The front task fault, if any,
  // shapes this task: a delay_ms of 0 or more replaces the configured delay, and fail makes the
  // task fail with its message without running the action.
  std::string id = id_in.empty() ? new_uuid() : id_in;
  int64_t delay = opts_.task_delay_ms;
  std::string fail;
  if (!task_faults_.empty()) {
    Task_Fault& tf = task_faults_.front();
    if (tf.delay_ms >= 0) delay = tf.delay_ms;
    if (tf.fail) fail = tf.message.empty() ? "injected task failure" : tf.message;
    if (--tf.remaining <= 0) task_faults_.erase(task_faults_.begin());
  }
  js::Object t;
  t.set("id", id);
  t.set("name", name);
  t.set("description", name + " " + target);
  t.set("code", name);
  t.set("status", 0);
  t.set("stepCount", 1);
  t.set("stepIndex", 0);
  t.set("taskDetails", js::Array());
  t.set("target", target);
  t.set("createTime", now_ms());
  obj(st_, "tasks").set(id, std::move(t));
  // With no delay the action runs now; its returned text is the failure message, empty meaning
  // success. Otherwise the task waits in pending_: with a delay of 2000 it turns running at
  // now+1000 and finishes at now+2000.
  if (delay <= 0) {
    finish_task(id, fail.empty() ? action() : fail);
  } else {
    int64_t now = now_ms();
    pending_[id] = Pending{now + delay / 2, now + delay, std::move(action), fail};
    // Wakes task_loop so it can shorten its wait to this task's deadlines.
    task_cv_.notify_all();
  }
  // The task is saved before its id is returned, so a client polling that id finds it.
  save_or_throw();
  return id;
}

// Status 3 means success and 4 failure; detail ids continue from the current count, so with one
// earlier detail the new one gets id 2.
void Simulator::finish_task(const std::string& id, const std::string& failure) {
  js::Object& t = obj(st_, "tasks")[id].get_obj();
  t["status"] = failure.empty() ? 3 : 4;
  t["stepIndex"] = 1;
  js::Array& details = arr(t, "taskDetails");
  details.push_back(js::Object{{"id", static_cast<int64_t>(details.size() + 1)},
                               {"message", failure.empty() ? std::string("success") : failure}});
  if (!failure.empty())
    std::fprintf(stderr, "cnware-sim: task %s (%s) failed: %s\n", id.c_str(),
                 get_s(t, "name").c_str(), failure.c_str());
}

// The loop holds mu_ while scanning and releases it only inside wait_for.
void Simulator::task_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    int64_t now = now_ms();
    int64_t next = now + 1000;
    bool changed = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      js::Object& t = obj(st_, "tasks")[it->first].get_obj();
      // A queued task (0) turns running (1) once started_at has passed.
      if (now >= it->second.started_at && get_i(t, "status") == 0) {
        t["status"] = 1;
        changed = true;
      }
      if (now >= it->second.done_at) {
        std::string failure;
        try {
          // The action runs under mu_, so it can use st_ directly; a thrown exception becomes the
          // failure message.
          failure = it->second.fail.empty() ? it->second.action() : it->second.fail;
        } catch (const std::exception& e) {
          failure = e.what();
        }
        finish_task(it->first, failure);
        it = pending_.erase(it);
        changed = true;
        continue;
      }
      // The next wake-up is the earliest start time of still-queued tasks or finish time of
      // running ones, no later than one second from now.
      next = std::min(next, get_i(t, "status") == 0 ? it->second.started_at : it->second.done_at);
      ++it;
    }
    // One save per pass covers all changes of that pass; a failed save is only logged.
    if (changed) {
      std::string err;
      if (!save_locked(err)) std::fprintf(stderr, "cnware-sim: %s\n", err.c_str());
    }
    // The wait is at least 1 ms even when a deadline has already passed.
    task_cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, next - now_ms())));
  }
}

}  // namespace cnware_sim
