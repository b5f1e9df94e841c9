// Agent_Process: corvanta-agent started in a private CORVANTA_ROOT on a free
// port, stopped (SIGTERM, then SIGKILL) when the object goes. call() sends
// one JSON-RPC request; post() sends a raw body. For integration tests.
#pragma once

#include "json/json_spirit.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// Runs a shell command; returns (exit code, stdout and whatever the command
// sends there, e.g. with 2>&1).
inline std::pair<int, std::string> run_command(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Agent_Process {
 public:
  // root: the private root (kept by the caller so records survive restarts).
  explicit Agent_Process(const std::string& root) : root_(root) {}
  ~Agent_Process() { stop(); }

  static int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
  }

  // Starts the agent and waits until it answers (the first start makes the
  // key pair, which takes a moment). False when it exits or never answers.
  bool start() {
    port_ = free_port();
    std::string listen = "127.0.0.1:" + std::to_string(port_);
    std::string log = root_ + "/agent.log";
    // The environment is built before fork: the child only calls execve.
    std::vector<std::string> env = {
        "CORVANTA_ROOT=" + root_, "CORVANTA_LOG_FILE=" + log,
        std::string("CORVANTA_MODULE_DIR=") + CORVANTA_MODULE_DIR_FOR_TESTS};
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("CORVANTA_ROOT=", 0) && v.rfind("CORVANTA_LOG_FILE=", 0) &&
          v.rfind("CORVANTA_MODULE_DIR=", 0))
        env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::string bin = CORVANTA_AGENT_BIN;
    std::vector<char*> argv = {&bin[0], const_cast<char*>("--listen"), &listen[0], nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      execve(bin.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(0, 200000);
      if (auto r = c.Post("/jsonrpc", R"({"jsonrpc":"2.0","method":"platform.list","id":0})",
                          "application/json"))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(root_ + "/agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Raw body in, (HTTP status, body) out.
  std::pair<int, std::string> post(const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(120, 0);
    auto r = c.Post("/jsonrpc", body, "application/json");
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
  pid_t pid_ = -1;
  int port_ = 0;
};
