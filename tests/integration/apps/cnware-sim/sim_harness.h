// Runs cnware-sim as a child process on a free port with a private state
// directory, and talks to it over HTTP with a small client of its own
// (session cookie, JSON bodies, task waiting). Used by the simulator's
// integration tests and its benchmark.
#pragma once

#include "json/json_spirit.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sim_test {

namespace js = json_spirit;

// Hex SHA-256 of the bytes, as the simulator's checksum endpoint gives it.
inline std::string sha256(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

inline std::string default_fixture() {
  return std::string(CORVANTA_FIXTURE_DIR) + "/cnware-sim/default.json";
}

// One simulator process. The state directory is removed by the destructor
// unless keep_state is set (restart tests reuse it).
class Sim_Process {
 public:
  explicit Sim_Process(std::vector<std::string> extra = {}, std::string state_dir = "",
                       bool tls = false)
      : tls_(tls) {
    if (state_dir.empty()) {
      own_state_.reset(new test_support::Temp_Root("cnware-sim-test"));
      state_dir_ = own_state_->path();
    } else {
      state_dir_ = state_dir;
    }
    test_support::Process_Options o;
    o.args = {CNWARE_SIM_BIN, "--fixture", default_fixture(), "--state",
              state_dir_,     "--listen",  "127.0.0.1:0"};
    if (tls) o.args.push_back("--tls");
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.out = test_support::Output::CAPTURE;
    if (!process_.start(o)) throw std::runtime_error(process_.error());
    // The ready line names the address: "cnware-sim listening on http://127.0.0.1:PORT".
    std::string line;
    size_t colon = std::string::npos;
    if (process_.wait_for_line("listening on", std::chrono::seconds(60), &line))
      colon = line.rfind(':');
    if (colon == std::string::npos)
      throw std::runtime_error("cnware-sim did not start: '" + process_.output() + "'");
    port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~Sim_Process() {
    stop();
    if (own_state_ && keep_state) own_state_->keep();
  }
  // Sends SIGTERM and waits; returns the exit status.
  int stop() { return process_.stop(std::chrono::seconds(60)); }
  int port() const { return port_; }
  const std::string& state_dir() const { return state_dir_; }
  bool tls() const { return tls_; }
  bool keep_state = false;

 private:
  test_support::Process process_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<test_support::Temp_Root> own_state_;
  std::string state_dir_;
};

struct Reply {
  int status = 0;  // 0: no answer (connection failed or dropped)
  js::Value json;
  std::string body;
  const js::Object& obj() const { return json.get_obj(); }
};

// A CNware client with the session cookie, over one keep-alive connection.
class Client {
 public:
  explicit Client(const Sim_Process& sim) {
    std::string base =
        std::string(sim.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(sim.port());
    cli_.reset(new httplib::Client(base));
    cli_->set_tcp_nodelay(true);
    cli_->set_keep_alive(true);
    cli_->enable_server_certificate_verification(false);
    cli_->set_read_timeout(60, 0);
  }
  bool login(const std::string& user = "admin", const std::string& pwd = "Admin@123") {
    Reply r = send("POST", "/api/login", js::Object{{"user", user}, {"pwd", pwd}});
    if (r.status != 200) return false;
    session_ = r.obj().at("sessionId").get_str();
    return true;
  }
  void forget_session() { session_.clear(); }
  std::string& session() { return session_; }

  Reply get(const std::string& path, const httplib::Params& params = {}) {
    return send("GET", path, js::Value(), params);
  }
  Reply send(const std::string& method, const std::string& path,
             const js::Value& body = js::Value(), const httplib::Params& params = {}) {
    httplib::Headers headers;
    if (!session_.empty()) headers.emplace("Cookie", "SESSION=" + session_);
    std::string text = body.is_null() ? std::string() : js::write(body);
    std::string target =
        params.empty() ? path : path + "?" + httplib::detail::params_to_query_str(params);
    httplib::Result res(nullptr, httplib::Error::Unknown);
    if (method == "GET")
      res = cli_->Get(target.c_str(), headers);
    else if (method == "POST")
      res = cli_->Post(target.c_str(), headers, text, "application/json");
    else if (method == "PUT")
      res = cli_->Put(target.c_str(), headers, text, "application/octet-stream");
    else if (method == "PATCH")
      res = cli_->Patch(target.c_str(), headers, text, "application/json");
    else if (method == "DELETE")
      res = cli_->Delete(target.c_str(), headers, text, "application/json");
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    if (!r.body.empty() && r.body[0] != '\0') js::read(r.body, r.json);
    return r;
  }
  // The task id of a task answer: {"taskId"} or {"data": {"taskId"}}.
  static std::string task_id(const Reply& r) {
    std::string id;
    if (js::JSON_Pointer::get(r.json, "/data/taskId", id)) return id;
    js::JSON_Pointer::get(r.json, "/taskId", id);
    return id;
  }
  // Polls the task until it ends; returns its last record. Records every
  // status seen in seen (when given).
  js::Object wait_task(const std::string& id, std::vector<int>* seen = nullptr) {
    for (int i = 0; i < 3000; ++i) {
      Reply r = get("/api/notify/tasks/" + id + "/info");
      if (r.status != 200) throw std::runtime_error("task query failed: " + r.body);
      int s = r.obj().at("status").get_int();
      if (seen && (seen->empty() || seen->back() != s)) seen->push_back(s);
      if (s != 0 && s != 1) return r.obj();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("task " + id + " never ended");
  }
  httplib::Client& raw() { return *cli_; }

 private:
  std::unique_ptr<httplib::Client> cli_;
  std::string session_;
};

}  // namespace sim_test
