// corvanta-servant CONF NAME [ARG...]: runs one task for the servant task
// scheduler and exits.
// corvanta-servant --starter CONF: the scheduler's servant starter, its
// socket at descriptor 3 (see Servant_Task_Scheduler::Starter): it loads the
// program once and forks one servant per "fork NAME" message, which then runs
// as corvanta-servant CONF NAME does with the descriptors that came with the
// message as its standard input, output, error and 3, 4, ...
//
// It reads one JSON-RPC request line from standard input (at most
// MAX_REQUEST_BYTES, nested at most json_spirit::MAX_INPUT_DEPTH levels),
// finds the service of the request's method in CONF, loads that service
// alone, hands it the request and writes its one reply as a line to
// standard output. CONF is a svc.conf (host/framework/service_loader.h)
// whose method lines map methods to the services that handle them:
//   #method cnware.servant.backup CNware_Backup_Servant_Handler
//   dynamic CNware_Backup_Servant_Handler Service_Object * libcnware:_make_...() ""
// ('#' lines are comments to the configurator). Only the directive of the
// mapped service is processed.
//
// A request it cannot read, or for a method it cannot serve, gets a
// JSON-RPC error line (-32700, -32600, -32601) and exit code 1; a handler
// that fails without answering gets -32603. Exit code 0 once the handler
// answered, 1 when the servant answered itself, 2 for a wrong command line
// or when no reply could be written. NAME names the servant's log,
// servant_log_path(NAME) under the state directory (mode 0600): nothing goes
// to standard output but the reply. The request is never logged as it came:
// it carries secrets (access keys, logins); a debug dump is redacted.
#include "host/framework/json_rpc.h"
#include "host/framework/servant.h"
#include "host/framework/service_loader.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using corvanta::JSON_RPC_Channel;
using json_spirit::Object;
using json_spirit::Value;

namespace {

constexpr size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

// Writes the one reply as a line to standard output; the main thread waits
// for it (a handler may answer from a thread of its own).
class Stdout_Channel : public JSON_RPC_Channel {
 public:
  int send_object(Object reply) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (replied_) return -1;
      replied_ = true;
    }
    std::string text;
    if (!json_spirit::write(Value(reply), text)) {
      VLOG_ERROR("The reply nests deeper than %d levels\n", json_spirit::MAX_DEPTH);
      text.clear();
      json_spirit::write(Value(corvanta::json_rpc_error_object(
                             corvanta::JSON_RPC_INTERNAL_ERROR, corvanta::json_rpc_id(reply),
                             "Internal error: the reply nests too deep", nullptr)),
                         text);
    }
    text += '\n';
    bool ok = true;
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        VLOG_ERROR("Failed to write the reply, errno=%d, %m\n", errno);
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = ok;
      done_ = true;
    }
    cond_.notify_all();
    return ok ? 0 : -1;
  }
  bool replied() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return replied_;
  }
  // Waits for the reply to be written; true when it was.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return done_; });
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool replied_ = false, done_ = false, written_ = false;
};

// Reads standard input up to the first line end (or its end). False when it
// is longer than the limit or cannot be read.
bool read_request(std::string& text, std::string& why) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot read standard input: ") + strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
      text.resize(nl);
      return true;
    }
    if (text.size() > MAX_REQUEST_BYTES) {
      why = "the request is longer than " + std::to_string(MAX_REQUEST_BYTES) + " bytes";
      return false;
    }
  }
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The directive that loads the service handling method, from the method and
// dynamic lines of the configuration. False with why set.
bool find_directive(const std::string& conf, const std::string& method, std::string& service,
                    std::string& directive, std::string& why) {
  std::ifstream in(conf);
  if (!in) {
    why = "cannot read the servant configuration '" + conf + "'";
    return false;
  }
  std::map<std::string, std::string> methods, directives;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    std::istringstream words(t);
    std::string first, a, b;
    words >> first >> a >> b;
    if (first == "#method" && !a.empty() && !b.empty())
      methods[a] = b;
    else if (first == "dynamic" && !a.empty())
      directives[a] = t;
  }
  auto m = methods.find(method);
  if (m == methods.end()) {
    why = "no service handles '" + method + "' in '" + conf + "'";
    return false;
  }
  service = m->second;
  auto d = directives.find(service);
  if (d == directives.end()) {
    why = "service " + service + " has no directive in '" + conf + "'";
    return false;
  }
  directive = d->second;
  return true;
}

int answer_error(Stdout_Channel& channel, int code, const Value& id, const std::string& message) {
  VLOG_ERROR("%s\n", message.c_str());
  channel.send_error(code, id, message.c_str(), nullptr);
  return channel.wait() ? 1 : 2;
}

int serve(const std::string& conf, const std::string& name) {
  auto channel = std::make_shared<Stdout_Channel>();
  std::string text, why;
  if (!read_request(text, why))
    return answer_error(*channel, corvanta::JSON_RPC_INVALID_REQUEST, Value(),
                        "Invalid Request: " + why);
  Value request;
  std::string error;
  if (!json_spirit::read(text, request, &error, json_spirit::MAX_INPUT_DEPTH))
    return answer_error(*channel, corvanta::JSON_RPC_PARSE_ERROR, Value(),
                        text.empty() ? "Parse error: no request" : "Parse error: " + error);
  if (request.type() != json_spirit::obj_type)
    return answer_error(*channel, corvanta::JSON_RPC_INVALID_REQUEST, Value(),
                        "Invalid Request: not an object");
  const Object* req = nullptr;
  const std::string* method = nullptr;
  Value reply_id;
  if (!corvanta::check_json_rpc_request(request, req, method, reply_id))
    return answer_error(*channel, corvanta::JSON_RPC_INVALID_REQUEST, reply_id, "Invalid Request");
  const Value* params = json_spirit::object_get_value(*req, "params");
  VLOG_INFO("Servant %s: request %s (%B bytes)\n", name.c_str(), method->c_str(), text.size());
  if (params) VLOG_DEBUG("Params: %s\n", corvanta::redacted_json_text(*params).c_str());

  std::string service, directive;
  if (!find_directive(conf, *method, service, directive, why))
    return answer_error(*channel, corvanta::JSON_RPC_METHOD_NOT_FOUND, reply_id,
                        "Method not found: " + why);
  std::string load_error;
  if (!corvanta::Service_Loader::load_directive(directive, &load_error))
    return answer_error(*channel, corvanta::JSON_RPC_METHOD_NOT_FOUND, reply_id,
                        "Method not found: service " + service + " not loaded: " + load_error);
  auto* handler = corvanta::Service_Loader::find_as<corvanta::JSON_RPC_Handler>(service);
  if (!handler)
    return answer_error(*channel, corvanta::JSON_RPC_METHOD_NOT_FOUND, reply_id,
                        "Method not found: service " + service + " is not a JSON-RPC handler");
  bool pooled = dynamic_cast<corvanta::JSON_RPC_Thread_Pool_Handler_Impl*>(handler) != nullptr;
  if (pooled && corvanta::JSON_RPC_Thread_Pool::open(2, 16) != 0)
    return answer_error(*channel, corvanta::JSON_RPC_INTERNAL_ERROR, reply_id,
                        "Internal error: no worker thread");

  auto object = std::make_shared<const Object>(std::move(request.get_obj()));
  int rc = -1;
  try {
    rc = handler->handle(channel, object);
  } catch (const std::exception& e) {
    VLOG_ERROR("Service %s failed: %s\n", service.c_str(), e.what());
  }
  if (rc != 0 && !channel->replied()) {
    VLOG_ERROR("Service %s failed without a reply\n", service.c_str());
    channel->send_error(corvanta::JSON_RPC_INTERNAL_ERROR, reply_id, "Internal error", nullptr);
  }
  // A handler may answer from a thread of its own; the scheduler's time
  // limit bounds the wait.
  bool written = channel->wait();
  if (pooled) corvanta::JSON_RPC_Thread_Pool::close();
  corvanta::Service_Loader::close();
  VLOG_INFO("Servant %s: answered\n", name.c_str());
  return written ? 0 : 2;
}

int run_servant(const std::string& conf, const std::string& name) {
  std::string log_path = corvanta::servant_log_path(name, true);
  if (!corvanta::log_set_file(log_path))
    VLOG_WARNING("Cannot log to %s, errno=%d, %m: logging to standard error\n", log_path.c_str(),
                 errno);
  return serve(conf, name);
}

constexpr int STARTER_SOCKET = 3;
constexpr size_t MAX_SERVANT_FDS = 8;

bool send_text(const std::string& text) {
  return send(STARTER_SOCKET, text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// One message and its descriptors; false at the end of the stream.
bool receive(std::string& text, std::vector<int>& fds) {
  char buf[4096];
  struct iovec iov = {buf, sizeof buf};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_SERVANT_FDS)];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(STARTER_SOCKET, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text.assign(buf, static_cast<size_t>(n));
  fds.clear();
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* data = reinterpret_cast<const int*>(CMSG_DATA(c));
    fds.assign(data, data + count);
  }
  return true;
}

// The wait status of a servant that waitid saw end.
int wait_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// The servant side of a fork: its descriptors in place, then one task.
[[noreturn]] void become_servant(const std::string& conf, const std::string& name,
                                 std::vector<int>& fds) {
  ::close(STARTER_SOCKET);
  // The starter's log goes now, while its descriptor is still its own: the
  // numbers below are reused, and a log left on a reused number would write
  // into whatever the servant opens there (or close it when replaced).
  corvanta::log_set_file("");
  // Out of the way of the numbers they are put at.
  for (int& fd : fds) {
    int moved = fcntl(fd, F_DUPFD, 64);
    ::close(fd);
    fd = moved;
  }
  for (size_t i = 0; i < fds.size(); ++i) dup2(fds[i], static_cast<int>(i));
  closefrom(static_cast<int>(fds.size()));
  _exit(run_servant(conf, name));
}

int run_starter(const std::string& conf) {
  corvanta::log_set_file(corvanta::servant_log_path("starter", true));
  VLOG_INFO("Servant starter for %s ready\n", conf.c_str());
  if (!send_text("ready")) return 1;
  std::string text;
  std::vector<int> fds;
  while (receive(text, fds)) {
    if (text.compare(0, 5, "fork ") != 0 || fds.size() < 3) {
      VLOG_ERROR("Servant starter: unexpected message\n");
      for (int fd : fds) ::close(fd);
      return 1;
    }
    std::string name = text.substr(5);
    pid_t pid = fork();
    if (pid == 0) become_servant(conf, name, fds);
    int err = errno;
    for (int fd : fds) ::close(fd);
    if (pid < 0) {
      VLOG_ERROR("Servant starter: fork failed, errno=%d\n", err);
      return 1;
    }
    if (!send_text("pid " + std::to_string(pid))) break;
    siginfo_t info = {};
    int rc;
    do rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    // The scheduler may kill the servant until it has seen its end: reap
    // only when it says so.
    bool told = send_text("exit " + std::to_string(wait_status(info)));
    std::string reap;
    std::vector<int> none;
    if (told) told = receive(reap, none) && reap == "reap";
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!told) break;
  }
  return 0;
}

// glibc's per-thread caches of small freed chunks. Kept out of the heap's
// free lists, they pin the holes that large freed buffers leave (librados
// receives every read reply into a buffer of its own), so the heap of a long
// disk read grows to several times the bytes in flight. One chunk per size
// keeps the heap as small as no cache does, and still serves a thread that
// frees and allocates the same size in turn. The caches are set when the
// program starts, not by mallopt: the servant runs itself once more with
// the setting added.
const char MALLOC_TUNABLE[] = "glibc.malloc.tcache_count=1";
// Set for the one exec: glibc may rewrite GLIBC_TUNABLES as it reads it, so
// that text alone cannot tell that the exec happened.
const char TUNED_MARK[] = "CORVANTA_SERVANT_TUNED";

void exec_with_malloc_tunables(char** argv) {
  if (getenv(TUNED_MARK)) {
    unsetenv(TUNED_MARK);
    return;
  }
  const char* tunables = getenv("GLIBC_TUNABLES");
  // A cache setting of the caller's stands.
  if (tunables && strstr(tunables, "glibc.malloc.tcache_count=")) return;
  std::string value = tunables && *tunables ? std::string(tunables) + ":" + MALLOC_TUNABLE
                                            : std::string(MALLOC_TUNABLE);
  if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0 || setenv(TUNED_MARK, "1", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: the servant runs with the allocator's defaults.
  unsetenv(TUNED_MARK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("Usage: corvanta-servant CONF NAME [ARG...]\n", stderr);
    return 2;
  }
  exec_with_malloc_tunables(argv);
  signal(SIGPIPE, SIG_IGN);
  corvanta::log_init();
  if (!strcmp(argv[1], "--starter")) return run_starter(argv[2]);
  return run_servant(argv[1], argv[2]);
}
