// Backupd_Process: a real corvanta-backupd started as a child process on a
// free port with a private data directory and key (and any extra arguments:
// with "--tls-cert" it serves https); stopped and cleaned up on destruction.
// Also runs the service's admin commands as processes.
#pragma once

#include "host/http/json_restful_client.h"
#include "host/storage/client_io.h"
#include "host/storage/image.h"
#include "host/storage/json_client.h"
#include "json/lookup.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace storage_test {

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input, when piped
  int stdout_fd = -1;  // read end of its standard output, when piped
};

// Starts args[0] with the given arguments; pipes standard input/output when
// asked, appends standard error to log when one is given. The caller ends it
// with wait_exit().
inline Child spawn(const std::vector<std::string>& args, bool pipe_in, bool pipe_out,
                   const std::string& log = "") {
  test_support::Process_Options o;
  o.args = args;
  o.pipe_stdin = pipe_in;
  if (pipe_out) o.out = test_support::Output::PIPE;
  if (!log.empty()) o.err = test_support::Output::file(log);
  test_support::Spawned s;
  Child c;
  if (!test_support::spawn(o, s)) return c;
  c.pid = s.pid;
  c.stdin_fd = s.stdin_fd;
  c.stdout_fd = s.stdout_fd;
  return c;
}

// Waits for a child of spawn(): its exit code, or 128 + the signal that ended it.
inline int wait_exit(pid_t pid) {
  return test_support::reap(pid);
}

// Stores at path (under the pool address url) an uncompressed block image
// of disk_bytes pseudo-random bytes, as a backup of the set set_uuid (its
// text form) writes it. False with error set.
inline bool write_set_image(const std::string& url,
                            const corvanta::Client_IO_Base::Options& options,
                            const std::string& path, const std::string& set_uuid, size_t disk_bytes,
                            std::string& error) {
  corvanta::Client_IO_Ex io;
  if (!io.connect(url, options) || !io.open(path, corvanta::Client_IO_Base::MODE_WRITE)) {
    error = io.error();
    return false;
  }
  std::vector<char> disk(disk_bytes);
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>()(path)));
  for (auto& c : disk) c = static_cast<char>(rng() | 1);
  uint8_t id[16] = {};
  std::string hex;
  for (char c : set_uuid)
    if (c != '-') hex += c;
  for (size_t i = 0; i < 16 && i * 2 + 1 < hex.size(); ++i)
    id[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  corvanta::Image_Block_Writer w(io);
  w.add_block(0, disk.size());
  bool ok = w.init(512, 65536, 1, 0) && w.write_superblock(id, id, 0, nullptr, 0) &&
            w.write_blocks([](uint64_t) { return true; },
                           [&](const char** data, size_t n, uint64_t off) -> int64_t {
                             *data = disk.data() + off;
                             return static_cast<int64_t>(std::min<uint64_t>(n, disk.size() - off));
                           }) &&
            io.close();
  if (!ok) error = w.error().empty() ? io.error() : w.error();
  return ok;
}

class Backupd_Process {
 public:
  Backupd_Process() = default;
  ~Backupd_Process() { stop(); }

  // Starts the service (extra: more serve options; env: more "NAME=value"
  // settings); again after kill_service(), on the same data.
  bool start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    if (!root_) {
      root_.reset(new test_support::Temp_Root("backupd-test"));
      dir = root_->path();
      key = "test-key-0123456789";
      key_file = dir + "/key";
      root_->write("key", key + "\n");
    }
    std::string port_file = dir + "/port";
    ::unlink(port_file.c_str());
    test_support::Process_Options o;
    o.args = {
        BACKUPD_BIN,         "serve",  "--data",      dir + "/data", "--listen", "127.0.0.1:0",
        "--access-key-file", key_file, "--port-file", port_file};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    for (auto& a : extra) https = https || a == "--tls-cert";
    o.err = test_support::Output::file(dir + "/backupd.log");
    // backupd.log is for the tests to read: every message, whatever the run's level.
    o.env = {"CORVANTA_LOG_LEVEL=info"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    // A service that gives up ends the wait (its reason is in backupd.log).
    std::string text;
    if (!process_.start(o) || !process_.wait_for_file(port_file, std::chrono::seconds(30), &text))
      return false;
    port = std::atoi(text.c_str());
    base_url = (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    return port > 0;
  }

  // Ends the service with sig and waits for it; its data stays.
  void kill_service(int sig) {
    process_.signal(sig);
    process_.wait();
  }

  // Waits for the service to end by itself: its exit code (as reap()).
  int wait_end() { return process_.wait(); }

  // Runs an admin command against the service: its exit code and output.
  test_support::Command_Result admin(const std::vector<std::string>& args) const {
    test_support::Process_Options o;
    o.args = {BACKUPD_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.insert(o.args.end(), {"--url", base_url, "--access-key-file", key_file});
    if (!ca_file.empty()) o.args.insert(o.args.end(), {"--ca-file", ca_file});
    return test_support::run_command(o);
  }

  void stop() {
    process_.stop();
    root_.reset();
    dir.clear();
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

  pid_t pid() const { return process_.pid(); }
  std::string pool_dir(const std::string& uuid) const { return dir + "/data/pools/" + uuid; }

  std::string dir, key, key_file, base_url;
  int port = 0;
  bool https = false;
  std::string ca_file;  // trusted by client() for https ("" = the environment's rules)

 private:
  test_support::Process process_;
  std::unique_ptr<test_support::Temp_Root> root_;
};

}  // namespace storage_test
