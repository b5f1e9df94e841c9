// Backupd_Process: a real corvanta-backupd started as a child process on a
// free port with a private data directory and key (and any extra arguments:
// with "--tls-cert" it serves https); stopped and cleaned up on destruction.
// Also runs the service's admin commands as processes.
#pragma once

#include "host/http/json_restful_client.h"
#include "host/storage/client_io.h"
#include "host/storage/json_client.h"
#include "json/lookup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace storage_test {

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input, when piped
  int stdout_fd = -1;  // read end of its standard output, when piped
};

// Starts argv[0] with the given arguments; pipes standard input/output when asked.
inline Child spawn(const std::vector<std::string>& args, bool pipe_in, bool pipe_out,
                   const std::string& log = "") {
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in && ::pipe2(in, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (pipe_out && ::pipe2(out, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!log.empty())
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_in) {
    ::close(in[0]);
    c.stdin_fd = in[1];
  }
  if (pipe_out) {
    ::close(out[1]);
    c.stdout_fd = out[0];
  }
  return c;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Backupd_Process {
 public:
  Backupd_Process() = default;
  ~Backupd_Process() { stop(); }

  // Starts the service (extra: more serve options); again after
  // kill_service(), on the same data.
  bool start(const std::vector<std::string>& extra = {}) {
    if (dir.empty()) {
      char tmpl[] = "/tmp/backupd-test-XXXXXX";
      if (!mkdtemp(tmpl)) return false;
      dir = tmpl;
      key = "test-key-0123456789";
      key_file = dir + "/key";
      std::ofstream(key_file) << key << "\n";
    }
    std::string port_file = dir + "/port";
    ::unlink(port_file.c_str());
    std::vector<std::string> args = {
        BACKUPD_BIN,         "serve",  "--data",      dir + "/data", "--listen", "127.0.0.1:0",
        "--access-key-file", key_file, "--port-file", port_file};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& a : extra) https = https || a == "--tls-cert";
    child_ = spawn(args, false, false, dir + "/backupd.log");
    if (child_.pid < 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(child_.pid, nullptr, WNOHANG) == child_.pid) {
        child_.pid = -1;  // it gave up (its reason is in backupd.log)
        return false;
      }
      std::ifstream f(port_file);
      if (f >> port && port > 0) {
        base_url = (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Ends the service with sig and waits for it; its data stays.
  void kill_service(int sig) {
    if (child_.pid > 0) {
      ::kill(child_.pid, sig);
      wait_exit(child_.pid);
      child_.pid = -1;
    }
  }

  void stop() {
    kill_service(SIGTERM);
    if (!dir.empty()) {
      std::system(("rm -rf '" + dir + "'").c_str());
      dir.clear();
    }
  }

  // A JSON client with the service's key.
  std::unique_ptr<corvanta::Upstream_JSON_RESTful_Client> client() const {
    std::unique_ptr<corvanta::Upstream_JSON_RESTful_Client> c(
        new corvanta::Upstream_JSON_RESTful_Client());
    c->reset_url(base_url);
    c->set_access_key(json_spirit::Secure_String(key));
    c->ca_file(ca_file);
    return c;
  }

  // A bare REST client bound to the service, carrying the key.
  std::unique_ptr<corvanta::JSON_RESTful_Client> rest_client() const {
    std::unique_ptr<corvanta::JSON_RESTful_Client> c(new corvanta::JSON_RESTful_Client());
    c->reset("127.0.0.1", static_cast<uint16_t>(port), https);
    c->default_header(corvanta::Client_IO_Base::ACCESS_KEY_HEADER, json_spirit::Secure_String(key));
    return c;
  }

  corvanta::Pool_Info create_pool(const std::string& name, bool direct) const {
    json_spirit::Value answer;
    corvanta::Pool_Info info;
    if (client()->post("/d2/pools/v1", json_spirit::Object{{"name", name}, {"direct", direct}},
                       &answer))
      info.load(answer);
    return info;
  }

  corvanta::Client_IO_Base::Options options(int method = corvanta::COMPR_NONE) const {
    corvanta::Client_IO_Base::Options o;
    o.set_access_key(json_spirit::Secure_String(key));
    o.compression_method = method;
    return o;
  }

  std::string pool_dir(const std::string& uuid) const { return dir + "/data/pools/" + uuid; }

  std::string dir, key, key_file, base_url;
  int port = 0;
  bool https = false;
  std::string ca_file;  // trusted by client() for https ("" = the environment's rules)

 private:
  Child child_;
};

}  // namespace storage_test
