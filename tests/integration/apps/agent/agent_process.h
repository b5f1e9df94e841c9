// Agent_Process: corvanta-agent started in a private CORVANTA_ROOT on a free
// port, stopped (SIGTERM, then SIGKILL) when the object goes. call() sends
// one JSON-RPC request; post() sends a raw body; both carry the agent's
// token, read from its file once the agent answers. For integration tests.
#pragma once

#include "host/framework/global_json_rpc.h"
#include "host/framework/rsa.h"
#include "json/json_spirit.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Gives the agent of root the key pair kept at cache (".key" and ".pub",
// made on first use): making a 3072-bit pair takes seconds, and ctest starts
// one agent per test.
inline void seed_agent_key_pair(const std::string& root, const std::string& cache) {
  namespace fs = std::filesystem;
  if (!fs::exists(cache + ".key")) {
    json_spirit::Secure_String prv;
    std::string pub, error;
    ASSERT_TRUE(corvanta::rsa_generate_key_pair(3072, prv, pub, &error)) << error;
    std::string tmp = cache + "." + std::to_string(getpid());
    std::ofstream(tmp + ".key") << prv.view();
    std::ofstream(tmp + ".pub") << pub;
    fs::rename(tmp + ".pub", cache + ".pub");
    fs::rename(tmp + ".key", cache + ".key");  // last: its presence means both are there
  }
  std::string keys = root + "/var/opt/nexaris/corvanta/agent/keys";
  fs::create_directories(keys);
  fs::permissions(keys, fs::perms::owner_all);
  fs::copy_file(cache + ".key", keys + "/agent.key");
  fs::permissions(keys + "/agent.key", fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(cache + ".pub", keys + "/agent.pub");
}

class Agent_Process {
 public:
  // root: the private root (kept by the caller so records survive restarts).
  explicit Agent_Process(const std::string& root) : root_(root) {}
  ~Agent_Process() { stop(); }

  static int free_port() { return test_support::free_port(); }

  // Starts the agent and waits until it answers (the first start makes the
  // key pair, which takes a moment). False when it exits or never answers
  // (token_error() tells when its token could not be read).
  bool start() {
    port_ = free_port();
    test_support::Process_Options o;
    o.args = {CORVANTA_AGENT_BIN, "--listen", address()};
    o.env = {"CORVANTA_ROOT=" + root_, "CORVANTA_LOG_FILE=" + root_ + "/agent.log",
             std::string("CORVANTA_MODULE_DIR=") + CORVANTA_MODULE_DIR_FOR_TESTS};
    o.env.insert(o.env.end(), env_.begin(), env_.end());
    if (!process_.start(o)) return false;
    // Ready once its token is written and a request with it is answered.
    return process_.wait_until(
        [this] {
          if (!corvanta::read_agent_token(token_path(), token_, token_error_)) return false;
          httplib::Client c("127.0.0.1", port_);
          c.set_connection_timeout(0, 200000);
          auto r =
              c.Post("/jsonrpc", {{"Authorization", bearer()}},
                     R"({"jsonrpc":"2.0","method":"platform.list","id":0})", "application/json");
          return r && r->status == 200;
        },
        std::chrono::seconds(60));
  }

  void stop() { process_.stop(); }
  // More environment ("NAME=value") for the next start.
  void add_env(const std::string& variable) { env_.push_back(variable); }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return test_support::read_file(root_ + "/agent.log"); }
  std::string token_path() const {
    return root_ + "/var/opt/nexaris/corvanta/agent/keys/api.token";
  }
  // The token as start() read it (empty, with token_error(), when it could not).
  const json_spirit::Secure_String& token() const { return token_; }
  const std::string& token_error() const { return token_error_; }
  // The Authorization header value of this agent's requests.
  std::string bearer() const { return "Bearer " + token_.str(); }

  // Raw body in, (HTTP status, body) out, with the agent's token.
  std::pair<int, std::string> post(const std::string& body) { return post(body, bearer()); }
  // The same with the given Authorization header value ("" for none).
  std::pair<int, std::string> post(const std::string& body, const std::string& authorization) {
    httplib::Client c("127.0.0.1", port_);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(120, 0);
    httplib::Headers headers;
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    auto r = c.Post("/jsonrpc", headers, body, "application/json");
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  // The reply object of one request.
  json_spirit::Object call(const std::string& method, const json_spirit::Value& params,
                           int id = 1) {
    json_spirit::Object req;
    req.set("jsonrpc", "2.0");
    req.set("method", method);
    req.set("params", params);
    req.set("id", id);
    auto [status, body] = post(json_spirit::write(json_spirit::Value(req)));
    json_spirit::Value v;
    EXPECT_EQ(status, 200) << method;
    EXPECT_TRUE(json_spirit::read(body, v)) << body;
    return v.type() == json_spirit::obj_type ? v.get_obj() : json_spirit::Object();
  }

  // The error code of a reply, 0 for a result.
  static int error_code(const json_spirit::Object& reply) {
    auto it = reply.find("error");
    return it == reply.end() ? 0 : it->second.get_obj().at("code").get_int();
  }
  static std::string error_message(const json_spirit::Object& reply) {
    auto it = reply.find("error");
    return it == reply.end() ? "" : it->second.get_obj().at("message").get_str();
  }

 private:
  std::string root_;
  std::vector<std::string> env_;
  json_spirit::Secure_String token_;
  std::string token_error_;
  test_support::Process process_;
  int port_ = 0;
};
