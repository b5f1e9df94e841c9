/*
 * Runs JSON-RPC tasks, one servant process per try, on a pool of worker threads. enqueue_task
 * fills a bounded queue under mutex_; each worker started by activate repeatedly calls pick_locked
 * to take a due task that passes the owner limit, the machine-wide id lock (Id_Lock) and the
 * weight ledger (Ledger). run_try then starts the servant, either by spawning it or through the
 * thread's preloaded Starter, writes the request line to its input, reads one reply line and
 * enforces the time, stop and exit limits. deliver passes the reply, or a made-up error reply, to
 * the result callback, and finish_try releases the locks, updates the counters and may queue a
 * retry. The enable_* and register_stop_callback settings are accepted only before activate.
 */
#include "host/framework/servant_task_scheduler.h"

#include "host/framework/json_rpc.h"
#include "host/framework/mapped_record.h"
#include "host/framework/path_conf.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;
using Clock = std::chrono::steady_clock;

namespace {

// How often the stop callback is polled, and how long an idle worker sleeps while tries are still
// running.
constexpr auto STOP_POLL = std::chrono::milliseconds(200);
// Polling interval used while a task waits on a lock or lease held by another process, since
// nothing notifies this process when those are freed.
constexpr auto OUTSIDE_POLL = std::chrono::milliseconds(100);
// Descriptors a servant inherits are moved to at least this number first, so
// placing them at 3, 4 in the child never overwrites one another.
constexpr int HIGH_FD = 10;

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor, if any, before taking the new one.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The descriptor moved to HIGH_FD or above, close-on-exec.
Fd high_fd(int fd) {
  // The original descriptor is closed either way; if the move fails, the result is empty.
  if (fd < 0) return Fd();
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, HIGH_FD);
  ::close(fd);
  return Fd(moved);
}

// Only EINTR is retried; a lock held elsewhere under LOCK_NB, or any other failure, returns
// nonzero.
int flock_retry(int fd, int op) {
  int rc;
  do rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Stable across processes (the id locks of every process must agree).
uint64_t fnv1a(const std::string& s) {
  // The 64-bit FNV-1a offset basis and prime; unlike std::hash, the result is the same in every
  // process.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// For example, a child that called exit(3) gives "exit code 3".
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct Weight_Limit_Record_Path {
  static const char* prefix() { return "weight-limit"; }
};
using Weight_Limit_Record = Mapped_Record<int32_t, Weight_Limit_Record_Path>;

// Lease files are named "lease-w<weight>-p<pid>-<seq>", and live_sum reads the weight that follows
// this prefix: "lease-w5-p123-7" gives 5.
const char* LEASE_PREFIX = "lease-w";

// Keeps lease names unique between the threads of this process.
std::atomic<uint64_t> lease_seq{0};

// The environment of a servant: this process's, with the servant's own
// variables set over it.
std::vector<std::string> servant_env(const Process_Options& options) {
  std::vector<std::string> env;
  // An entry with no '=' is compared by its whole text; any variable named in options.env is
  // skipped here and added below, so PATH set by the servant replaces the inherited PATH.
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (options.env.count(name)) continue;
    env.emplace_back(*e);
  }
  for (auto& kv : options.env) env.push_back(kv.first + "=" + kv.second);
  return env;
}

// Starts program with std_fds as its standard input, output and error (-1:
// /dev/null), the descriptors of inherit at 3, 4, ... and nothing else open;
// the signal mask cleared and common signals at their default. Every
// descriptor given must be HIGH_FD or above. False with error set.
bool spawn_process(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const int std_fds[3],
                   const std::vector<int>& inherit, pid_t& pid, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    // Standard input is opened read-only from /dev/null, output and error write-only.
    if (std_fds[i] >= 0)
      posix_spawn_file_actions_adddup2(&actions, std_fds[i], i);
    else
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i ? O_WRONLY : O_RDONLY, 0);
  }
  int next = 3;
  // The sources are at HIGH_FD or above, so writing to 3 onwards overwrites none of them while
  // there are fewer than seven.
  for (int fd : inherit) posix_spawn_file_actions_adddup2(&actions, fd, next++);
  // Closes every descriptor from the first unused slot up in the child, so only 0, 1, 2 and the
  // inherited ones remain.
  posix_spawn_file_actions_addclosefrom_np(&actions, next);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD})
    sigaddset(&defaults, sig);
  // The mask is cleared because the worker thread blocks SIGPIPE and a spawned child would inherit
  // that mask.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // A program containing a slash is run from that path; a bare name is searched for in PATH.
  int rc = program.find('/') != std::string::npos
               ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports its error as the return value, not in errno.
  if (rc != 0) {
    error = "cannot start '" + program + "': " + strerror(rc);
    return false;
  }
  return true;
}

// A pipe with both ends at HIGH_FD or above, close-on-exec.
bool make_pipe(Fd& read_end, Fd& write_end, std::string& error) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  // If one end fails to move, the other stays in its Fd and is closed when the caller drops it.
  read_end = high_fd(p[0]);
  write_end = high_fd(p[1]);
  if (read_end && write_end) return true;
  error = std::string("cannot move a pipe: ") + strerror(errno);
  return false;
}

// One message on a SOCK_SEQPACKET socket, with descriptors.
bool send_message(int sock, const std::string& text, const std::vector<int>& fds) {
  struct iovec iov = {const_cast<char*>(text.data()), text.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    // All descriptors go in one SCM_RIGHTS control message, in the order given.
    control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on SOCK_SEQPACKET a message is sent
  // whole or not at all.
  do n = sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

// Receives one message (no descriptors), waiting up to timeout_ms (-1: no
// limit). False on the end of the stream, an error or the timeout.
bool receive_message(int sock, std::string& text, int timeout_ms) {
  struct pollfd p = {sock, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  // Zero from poll is the timeout.
  if (r <= 0) return false;
  // On SOCK_SEQPACKET a longer message is cut to this size; the starter's messages ("ready", "pid
  // N", "exit STATUS") are short.
  char buf[256];
  ssize_t n;
  do n = recv(sock, buf, sizeof buf, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text.assign(buf, static_cast<size_t>(n));
  return true;
}

// Takes back a SIGPIPE that a write to a closed pipe left pending on this
// thread (blocked there).
void consume_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  struct timespec zero = {0, 0};
  // The zero timeout makes each call return at once; the loop takes every pending SIGPIPE.
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Why a reply line is not a JSON-RPC reply to the request id; "" when it is.
std::string reply_problem(const std::string& line, const Value& id, Object& reply) {
  Value v;
  std::string error;
  // Checks run in order and the first failure is returned; for request id 4,
  // {"jsonrpc":"2.0","id":4,"result":true} passes.
  if (!json_spirit::read(line, v, &error, json_spirit::MAX_INPUT_DEPTH)) return error;
  if (v.type() != json_spirit::obj_type) return "not an object";
  const Object& o = v.get_obj();
  const std::string* version = json_spirit::object_get_str(o, "jsonrpc");
  if (!version || *version != "2.0") return "no \"jsonrpc\": \"2.0\"";
  const Value* got = json_spirit::object_get_value(o, "id");
  // The id must be an integer equal to the request's; a string "4" fails.
  if (!got || got->type() != json_spirit::int_type || got->get_uint64() != id.get_uint64())
    return "not the id of the request";
  const Value* result = json_spirit::object_get_value(o, "result");
  const Object* err = json_spirit::object_get_object(o, "error");
  // Exactly one of the two must be present; both or neither fails.
  if ((result != nullptr) == (err != nullptr)) return "not one of \"result\" and \"error\"";
  if (err) {
    int code = 0;
    std::string message;
    // An error object needs an integer code and a string message.
    if (!json_spirit::object_get(*err, "code", code) ||
        !json_spirit::object_get(*err, "message", message))
      return "an error without code and message";
  }
  // reply is only filled when every check passed.
  reply = std::move(v.get_obj());
  return std::string();
}

}  // namespace

// The machine-wide id lock of one task: "<state>/servant-lock/<key>.lock"
// held with flock. The holder unlinks it before closing; a locker checks
// that the file it locked is still the one under the name.
struct Servant_Task_Scheduler::Id_Lock {
  Fd fd;
  std::string path;

  // For example, "job/1" gives the key "job_1" plus the 16-digit hash of the whole id, so ids that
  // differ only in replaced characters or beyond the first 100 bytes still get different names,
  // unless their hashes collide.
  static std::string path_for(const std::string& id) {
    std::string key;
    for (char c : id.substr(0, 100)) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.';
      key += plain ? c : '_';
    }
    char hash[24];
    snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(id)));
    return Path_Conf("servant-lock", true, key + "-" + hash + ".lock", 0750).str();
  }

  // True when taken; false when another task holds it (busy) or on an error
  // (error set).
  bool try_take(const std::string& id, bool& error) {
    error = false;
    path = path_for(id);
    // Each attempt opens or creates the file, locks it without waiting, then checks that the
    // locked inode is still the one under the name; after 8 lost races it gives up as busy.
    for (int attempt = 0; attempt < 8; ++attempt) {
      Fd f = high_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (!f) {
        VLOG_ERROR("Failed to open the task lock %s, errno=%d, %m\n", path.c_str(), errno);
        error = true;
        return false;
      }
      // Held by another task: busy, with error left false; f closes the file on return.
      if (flock_retry(f.get(), LOCK_EX | LOCK_NB) != 0) return false;
      struct stat held, named;
      if (fstat(f.get(), &held) == 0 && stat(path.c_str(), &named) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
        fd = std::move(f);
        return true;
      }
      // Its holder removed it between our open and lock: take the new one.
    }
    return false;
  }

  void release() {
    if (!fd) return;
    ::unlink(path.c_str());
    fd.reset();
  }
};

// The weight ledger of one weight-limit record.
struct Servant_Task_Scheduler::Ledger {
  enum Admit { ADMITTED, BUSY, TOO_HEAVY, FAILED };

  Weight_Limit_Record record;
  std::string dir;
  Fd lock_fd;

  // The leases directory sits next to the record file; ledger.lock serializes admit between
  // processes.
  bool open(const std::string& name) {
    if (record.open(name, false, true, 0750) != 0) return false;
    dir = record.file_name() + ".leases";
    if (!Path_Conf::make_dirs(dir, 0750)) return false;
    std::string lock_path = dir + "/ledger.lock";
    lock_fd = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock_fd) {
      VLOG_ERROR("Failed to open the weight ledger lock %s, errno=%d, %m\n", lock_path.c_str(),
                 errno);
      return false;
    }
    return true;
  }

  // The limit lives in a shared mapped record and can be changed by another process at any time,
  // hence the atomic load.
  int32_t limit() const { return __atomic_load_n(record.get(), __ATOMIC_RELAXED); }

  // Sum of the weights of live leases; removes leases nobody holds.
  // Caller holds the ledger lock.
  bool live_sum(uint64_t& sum, std::string& why) {
    sum = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) {
      why = "cannot read the weight ledger " + dir + ": " + strerror(errno);
      return false;
    }
    size_t prefix_len = strlen(LEASE_PREFIX);
    while (struct dirent* e = readdir(d)) {
      if (strncmp(e->d_name, LEASE_PREFIX, prefix_len) != 0) continue;
      std::string path = dir + "/" + e->d_name;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // An unopenable lease was removed meanwhile and is skipped.
      if (fd < 0) continue;  // removed meanwhile
      if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: its scheduler and servant have both ended.
        ::unlink(path.c_str());
        ::close(fd);
        continue;
      }
      ::close(fd);
      // strtoull stops at "-p", leaving only the weight.
      unsigned long long w = strtoull(e->d_name + prefix_len, nullptr, 10);
      sum += std::min<unsigned long long>(w, INT32_MAX);
    }
    closedir(d);
    return true;
  }

  // TOO_HEAVY means the task can never fit, BUSY that it may fit once leases end. With a limit of
  // 10 and 7 in use, weight 4 is BUSY and weight 3 is admitted.
  Admit admit(uint64_t weight, Fd& lease, std::string& lease_path, std::string& why) {
    int32_t max = limit();
    if (max <= 0 || weight > static_cast<uint64_t>(max)) {
      why = "its weight " + std::to_string(weight) + " is over the weight limit " +
            std::to_string(max) + " of this machine";
      return TOO_HEAVY;
    }
    if (flock_retry(lock_fd.get(), LOCK_EX) != 0) {
      why = std::string("cannot lock the weight ledger: ") + strerror(errno);
      return FAILED;
    }
    Admit result = BUSY;
    uint64_t sum = 0;
    if (!live_sum(sum, why)) {
      result = FAILED;
    } else if (sum + weight <= static_cast<uint64_t>(limit())) {
      std::string path = dir + "/" + LEASE_PREFIX + std::to_string(weight) + "-p" +
                         std::to_string(getpid()) + "-" + std::to_string(++lease_seq);
      // O_EXCL with a unique name; the lease is locked before the ledger lock is released, so
      // every later admit counts it.
      Fd f = high_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!f || flock_retry(f.get(), LOCK_EX | LOCK_NB) != 0) {
        why = "cannot make a weight lease " + path + ": " + strerror(errno);
        // A lease that was created but not locked is removed, so it is never counted; f closes it.
        if (f) ::unlink(path.c_str());
        result = FAILED;
      } else {
        lease = std::move(f);
        lease_path = path;
        result = ADMITTED;
      }
    }
    // Reached on every path after locking, so the ledger lock is never left held.
    flock_retry(lock_fd.get(), LOCK_UN);
    return result;
  }
};

// A preloaded corvanta-servant ("corvanta-servant --starter CONF", its socket
// at descriptor 3) that forks one servant per task: the fork of a process
// that has loaded its libraries costs a fraction of starting the program
// anew. Each worker thread keeps one, for one program, configuration and
// environment; it runs one servant at a time. Messages (SOCK_SEQPACKET):
// it sends "ready"; "fork NAME" with the servant's descriptors (standard
// input, output, error, then those it inherits) is answered "pid N", then
// "exit STATUS" once the servant ended (still unreaped, so its pid stays
// valid for kill), and "reap" lets it reap the servant. When it cannot start
// or fails, servants are started directly.
struct Servant_Task_Scheduler::Starter {
  Fd sock;
  pid_t pid = -1;
  // Program, configuration and environment the starter was made for; a different key needs a new
  // starter.
  std::string key;
  // Never reset, so after one failure this worker thread spawns its servants directly for good.
  bool broken = false;  // it failed once: start servants directly

  ~Starter() { stop(); }

  bool start(const std::string& program, const std::string& conf,
             const std::vector<std::string>& env, const std::string& new_key) {
    // Stops any previous starter first.
    stop();
    key = new_key;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair");
    Fd ours = high_fd(pair[0]), theirs = high_fd(pair[1]);
    std::string log_path = servant_log_path("starter", true);
    // If the log cannot be opened, the -1 makes spawn_process give the starter /dev/null for
    // standard error; its input and output are /dev/null too.
    Fd log_fd = high_fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    const int std_fds[3] = {-1, -1, log_fd.get()};
    std::string error;
    // Its end of the socket is the only inherited descriptor, so the starter finds it at 3.
    if (!spawn_process(program, {program, "--starter", conf}, env, std_fds, {theirs.get()}, pid,
                       error)) {
      pid = -1;
      return fail(error.c_str());
    }
    theirs.reset();  // its end of the socket stays with it alone: its death shows as an end
    sock = std::move(ours);
    std::string ready;
    // Waits up to 10 seconds for the "ready" message; any other message also fails.
    if (!receive_message(sock.get(), ready, 10000) || ready != "ready")
      return fail("no ready message from the servant starter");
    return true;
  }

  // Forks a servant with these descriptors; its pid.
  bool fork_servant(const std::string& name, const std::vector<int>& fds, pid_t& servant) {
    std::string reply;
    // The descriptors go with the fork message; the reply must start with "pid " within 10
    // seconds.
    if (!send_message(sock.get(), "fork " + name, fds) ||
        !receive_message(sock.get(), reply, 10000) || reply.compare(0, 4, "pid ") != 0)
      return fail("the servant starter did not fork");
    servant = static_cast<pid_t>(atol(reply.c_str() + 4));
    // fail returns false, so a non-positive pid fails the fork.
    return servant > 0 || fail("bad pid from the servant starter");
  }

  // After the socket became readable: the servant's wait status. False when
  // the starter is gone.
  bool read_exit(int& status) {
    std::string m;
    // A zero timeout, since poll already reported the socket readable; the end of the stream or
    // any other message means the starter is gone.
    if (!receive_message(sock.get(), m, 0) || m.compare(0, 5, "exit ") != 0)
      return fail("the servant starter ended");
    status = atoi(m.c_str() + 5);
    return true;
  }

  void reap() {
    // Until this message the servant stays unreaped, so its pid cannot be reused while run_try may
    // still kill it.
    if (!send_message(sock.get(), "reap", {})) fail("the servant starter ended");
  }

  // Logs the cause, marks the starter broken and stops it; returns false so callers can return its
  // value.
  bool fail(const char* why) {
    VLOG_WARNING("Servant starter: %s; servants start directly\n", why);
    broken = true;
    stop();
    return false;
  }

  // It ends once its socket closes; it has no servant left by then.
  void stop() {
    // The socket is closed first, then the starter is killed and reaped, with waitpid retried on
    // EINTR.
    sock.reset();
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
  }
};

struct Servant_Task_Scheduler::Task {
  Value task;
  std::string owner, label, id;
  uint64_t weight = 0;
  // Counts every try of this task, refused ones included; finish_try compares it with the retry
  // limit.
  unsigned tries = 0;
  // Earliest time of the next try; it is set only when a retry is queued.
  Clock::time_point not_before{};
  std::string refusal;         // why the last pick refused to start it
  bool owner_counted = false;  // the running try counts for its owner
  // Held while a try runs.
  Id_Lock id_lock;
  Fd lease;
  std::string lease_path;

  // The lease is unlinked before it is closed, then the id lock is released the same way.
  void release_locks() {
    if (lease) {
      ::unlink(lease_path.c_str());
      lease.reset();
    }
    id_lock.release();
  }
};

// A capacity of zero is taken as one.
Servant_Task_Scheduler::Servant_Task_Scheduler(const std::string& method, size_t capacity)
    : method_(method), capacity_(capacity ? capacity : 1) {}

Servant_Task_Scheduler::~Servant_Task_Scheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // destroying_ makes check_stop report a stop, and makes running tries kill their servants at
    // once rather than after the kill grace.
    destroying_ = true;
  }
  cond_.notify_all();
  // Joins every worker, so the scheduler outlives all its threads.
  wait();
}

bool Servant_Task_Scheduler::register_stop_callback(std::function<bool()> stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_) {
    VLOG_ERROR("The stop callback of a servant scheduler is set before it is activated\n");
    return false;
  }
  stop_callback_ = std::move(stop);
  return true;
}

bool Servant_Task_Scheduler::enable_owner_limit(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_ || n == 0) {
    VLOG_ERROR("Cannot set the owner limit %B of a servant scheduler\n", n);
    return false;
  }
  owner_limit_ = n;
  return true;
}

bool Servant_Task_Scheduler::enable_retry(unsigned retries, unsigned interval_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_) {
    VLOG_ERROR("Retries of a servant scheduler are set before it is activated\n");
    return false;
  }
  retry_enabled_ = true;
  retries_ = retries;
  retry_interval_ = std::chrono::seconds(interval_seconds);
  return true;
}

bool Servant_Task_Scheduler::enable_global_mutex() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_) {
    VLOG_ERROR("The global mutex of a servant scheduler is set before it is activated\n");
    return false;
  }
  global_mutex_ = true;
  return true;
}

// On failure the previous ledger, if any, is kept.
bool Servant_Task_Scheduler::enable_weight_limit(const std::string& lock_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_) {
    VLOG_ERROR("The weight limit of a servant scheduler is set before it is activated\n");
    return false;
  }
  auto ledger = std::make_unique<Ledger>();
  if (!ledger->open(lock_name)) {
    VLOG_ERROR("Failed to open the weight-limit record '%s'\n", lock_name.c_str());
    return false;
  }
  ledger_ = std::move(ledger);
  return true;
}

// Can be changed at any time; each try reads it when it starts.
void Servant_Task_Scheduler::set_time_limit(unsigned seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  time_limit_ = seconds;
}

void Servant_Task_Scheduler::set_kill_grace(unsigned seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  kill_grace_ = seconds;
}

// The capacity counts queued tasks only, not running ones; retries put back by finish_try skip
// this check.
bool Servant_Task_Scheduler::enqueue_task(const Value& task, const std::string& owner,
                                          uint64_t weight, const std::string& label,
                                          const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused once the workers have finished, a stop was latched or the scheduler is being
    // destroyed.
    if (finished_ || destroying_ || stop_latched_) {
      VLOG_ERROR("Failed to enqueue task %s: the scheduler has ended\n", label.c_str());
      return false;
    }
    if (queue_.size() >= capacity_) {
      VLOG_ERROR("Failed to enqueue task %s: the queue holds %B tasks already\n", label.c_str(),
                 queue_.size());
      return false;
    }
    auto t = std::make_shared<Task>();
    t->task = task;
    t->owner = owner;
    t->weight = weight;
    t->label = label;
    t->id = id;
    queue_.push_back(std::move(t));
  }
  cond_.notify_all();
  return true;
}

bool Servant_Task_Scheduler::activate(size_t workers, Init init, Result result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (activated_ || workers == 0 || !init || !result) {
    VLOG_ERROR("Cannot activate the servant scheduler of %s (%s)\n", method_.c_str(),
               activated_ ? "already activated" : "no worker, init or result");
    return false;
  }
  init_ = std::move(init);
  result_ = std::move(result);
  activated_ = true;
  const char* starter = getenv("CORVANTA_SERVANT_STARTER");
  // Preloaded starters are used unless CORVANTA_SERVANT_STARTER is exactly "0".
  use_starter_ = !(starter && !strcmp(starter, "0"));
  try {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_loop(); });
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to start servant scheduler threads: %s\n", e.what());
    // If only some threads started, the scheduler runs with those; with none, it is marked
    // finished so that enqueue_task refuses new tasks.
    if (threads_.empty()) {
      finished_ = true;
      return false;
    }
  }
  return true;
}

bool Servant_Task_Scheduler::is_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts tasks waiting for a retry as queued.
  return !queue_.empty() || running_ > 0;
}

void Servant_Task_Scheduler::wait() {
  // join_mutex_ keeps two concurrent calls, such as the destructor and a user's wait, from joining
  // the same thread twice.
  std::lock_guard<std::mutex> join(join_mutex_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

size_t Servant_Task_Scheduler::succeeded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return succeeded_;
}
size_t Servant_Task_Scheduler::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}
size_t Servant_Task_Scheduler::not_run() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return not_run_;
}
size_t Servant_Task_Scheduler::tries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tries_;
}

std::string Servant_Task_Scheduler::resolve_starter() {
  // Order: a non-empty CORVANTA_SERVANT_PROGRAM, then an executable corvanta-servant beside this
  // program, then the one in the install base, rooted.
  if (const char* p = getenv("CORVANTA_SERVANT_PROGRAM"))
    if (*p) return p;
  char self[PATH_MAX];
  // readlink does not end the text with a NUL, so n gives its length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      std::string next = dir.substr(0, slash) + "/corvanta-servant";
      if (access(next.c_str(), X_OK) == 0) return next;
    }
  }
  return Path_Conf::rooted(std::string(Path_Conf::INSTALL_BASE) + "/bin/corvanta-servant");
}

bool Servant_Task_Scheduler::check_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A latched stop stays on: once true, this never returns false again.
    if (stop_latched_ || destroying_) return true;
    if (!stop_callback_) return false;
  }
  bool stop = false;
  {
    // The callback runs under stop_mutex_ rather than mutex_, so a slow callback does not block
    // the queue, and calls from several workers never overlap.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    try {
      stop = stop_callback_();
    } catch (const std::exception& e) {
      // A throwing callback counts as no stop.
      VLOG_ERROR("The stop callback of the servant scheduler threw: %s\n", e.what());
    }
  }
  if (stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_latched_)
      VLOG_INFO("Servant scheduler of %s stopping: %B tasks not started\n", method_.c_str(),
                queue_.size());
    stop_latched_ = true;
  }
  return stop;
}

void Servant_Task_Scheduler::drop_queue_locked() {
  // Dropped tasks count as not run; they never reach the result callback.
  not_run_ += queue_.size();
  queue_.clear();
}

std::shared_ptr<Servant_Task_Scheduler::Task> Servant_Task_Scheduler::pick_locked(
    Clock::time_point now, Clock::time_point& next_due, bool& blocked_outside,
    std::shared_ptr<Task>& refused) {
  // Scans in queue order and returns the first task that passes every check; a task that fails a
  // check stays queued, keeping any lock it already took only if it is returned.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    Task& t = **it;
    if (t.not_before > now) {
      next_due = std::min(next_due, t.not_before);
      continue;
    }
    if (owner_limit_) {
      auto o = running_per_owner_.find(t.owner);
      // An owner at its limit is skipped without a wake-up time: finish_try notifies when one of
      // its tries ends.
      if (o != running_per_owner_.end() && o->second >= owner_limit_) continue;
    }
    std::string why;
    bool refuse = false;
    // The id lock applies only with the global mutex enabled and only to tasks with an id.
    if (global_mutex_ && !t.id.empty()) {
      bool error = false;
      if (!t.id_lock.try_take(t.id, error)) {
        if (!error) {
          blocked_outside = true;
          continue;
        }
        why = "cannot take the lock of its id";
        refuse = true;
      }
    }
    if (!refuse && ledger_ && t.weight > 0) {
      Ledger::Admit a = ledger_->admit(t.weight, t.lease, t.lease_path, why);
      if (a == Ledger::BUSY) {
        // The id lock is given back while the task waits for weight, so other tasks with that id
        // can run meanwhile.
        t.id_lock.release();
        blocked_outside = true;
        continue;
      }
      // TOO_HEAVY and FAILED both refuse the task.
      refuse = a != Ledger::ADMITTED;
    }
    std::shared_ptr<Task> task = *it;
    queue_.erase(it);
    // A refused task leaves the queue and goes back to the worker through refused, with nullptr
    // returned.
    if (refuse) {
      task->release_locks();
      VLOG_ERROR("Task %s of %s not started: %s\n", task->label.c_str(), method_.c_str(),
                 why.c_str());
      task->refusal = why;
      refused = task;
      return nullptr;
    }
    return task;
  }
  return nullptr;
}

namespace {
// The error reply made up for a try that has no reply of its own; its data
// names the task (label and id) so that a result callback can tell which.
Object made_up_reply(const Value& id, const std::string& message, const std::string& servant,
                     const std::string& status, const std::string& label,
                     const std::string& task_id) {
  Object data;
  // Left out for tasks refused before a servant was set up.
  if (!servant.empty()) data.set("servant", servant);
  data.set("status", status);
  data.set("label", label);
  data.set("id", task_id);
  Value d(std::move(data));
  // Refused tasks pass a null id, since no request was ever made for them.
  return json_rpc_error_object(JSON_RPC_INTERNAL_ERROR, id, message.c_str(), &d);
}
}  // namespace

void Servant_Task_Scheduler::worker_loop() {
  Starter starter;  // ends after the lock below is released
  // A servant that stops reading its input must not kill this process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocked on this thread only; spawned children get an empty mask from spawn_process.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lock.unlock();
    // Called without mutex_, since check_stop takes it itself and may run the stop callback.
    bool stop = check_stop();
    lock.lock();
    // On a stop only queued tasks are dropped; running tries end through their own stop handling
    // in run_try.
    if (stop && !queue_.empty()) drop_queue_locked();
    if (queue_.empty()) {
      // The last worker to find nothing queued and nothing running marks the end; its notify wakes
      // the others, which then return too.
      if (running_ == 0) {
        finished_ = true;
        cond_.notify_all();
        return;
      }
      // A running try may come back for a retry.
      cond_.wait_for(lock, STOP_POLL);
      continue;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point next_due = now + STOP_POLL;
    bool blocked_outside = false;
    std::shared_ptr<Task> refused;
    std::shared_ptr<Task> task = pick_locked(now, next_due, blocked_outside, refused);
    if (refused) {
      // A refused task counts as a running try, so the decrement in finish_try balances it, but
      // not for its owner; the result callback sees it and may ask for a retry.
      ++running_;
      ++tries_;
      ++refused->tries;
      lock.unlock();
      Object reply = made_up_reply(Value(), "Task not started: " + refused->refusal, "",
                                   "not started", refused->label, refused->id);
      int code = deliver(refused, reply);
      finish_try(refused, code);
      lock.lock();
      continue;
    }
    if (task) {
      ++running_;
      ++tries_;
      ++task->tries;
      ++running_per_owner_[task->owner];
      task->owner_counted = true;
      lock.unlock();
      run_try(task, starter);
      lock.lock();
      continue;
    }
    // Locks held by other processes send no notification, so the wait is cut to OUTSIDE_POLL.
    if (blocked_outside) next_due = std::min(next_due, now + OUTSIDE_POLL);
    // enqueue_task and finish_try wake this wait early.
    cond_.wait_until(lock, next_due);
  }
}

void Servant_Task_Scheduler::run_try(const std::shared_ptr<Task>& task, Starter& starter) {
  Servant servant;
  bool ready = false;
  try {
    ready = init_(servant, task->task);
  } catch (const std::exception& e) {
    VLOG_ERROR("The servant set-up of task %s threw: %s\n", task->label.c_str(), e.what());
  }
  // A set-up that refuses or throws fails the try without calling the result callback.
  if (!ready) {
    VLOG_ERROR("Task %s of %s refused by its servant set-up\n", task->label.c_str(),
               method_.c_str());
    finish_try(task, CODE_FAILED);
    return;
  }
  const std::string& name = servant.name();
  // Logs the text and also passes it to the servant's own log callback, when it has one.
  auto note = [&](ACE_Log_Priority prio, const std::string& text) {
    VLOG(prio, "%s\n", text.c_str());
    if (servant.log_msg_callback()) servant.log_msg_callback()(prio, text);
  };

  unsigned time_limit, kill_grace;
  uint64_t request_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    time_limit = time_limit_;
    kill_grace = kill_grace_;
    // Settings are copied and a fresh request id is taken under the lock, so every try's reply is
    // matched to its own id.
    request_id = next_request_id_++;
  }
  Value id(request_id);
  Object request;
  request.set("jsonrpc", "2.0");
  request.set("method", method_);
  request.set("params", task->task);
  request.set("id", id);
  std::string text;
  // Writing fails only for a task nested too deeply; the request goes as one line, since the
  // servant reads one line.
  bool writable = json_spirit::write(Value(std::move(request)), text);
  text += '\n';

  const Process_Options& options = servant.get_process_options();
  // An empty program or "starter" means corvanta-servant, found by resolve_starter.
  std::string program =
      options.program.empty() || options.program == "starter" ? resolve_starter() : options.program;
  std::vector<std::string> args = {program, servant.conf(), name};
  args.insert(args.end(), servant.args().begin(), servant.args().end());
  std::string log_path = servant_log_path(name, true);
  Fd log_fd = high_fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log_fd) {
    VLOG_WARNING("Cannot open the servant log %s, errno=%d, %m\n", log_path.c_str(), errno);
    // Without its log, the servant's standard error goes to /dev/null.
    log_fd = high_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  std::vector<int> inherit;
  // The lease comes first, then the id lock, so the servant holds both while it runs and live_sum
  // and try_take see them as taken until it ends.
  if (task->lease) inherit.push_back(task->lease.get());
  if (task->id_lock.fd) inherit.push_back(task->id_lock.fd.get());

  pid_t pid = -1;
  Fd in, out, child_in, child_out;
  std::string error;
  if (!writable)
    error = "the task nests deeper than " + std::to_string(json_spirit::MAX_DEPTH) + " levels";
  // child_in and child_out are the servant's standard input and output; in and out are this
  // thread's ends.
  bool started = writable && make_pipe(child_in, in, error) && make_pipe(out, child_out, error);
  bool via_starter = false;
  if (started) {
    std::vector<std::string> env = servant_env(options);
    // Only servants with no extra arguments go through the starter, since its fork message carries
    // only the name.
    if (use_starter_ && !starter.broken && servant.args().empty()) {
      std::string key = program + '\n' + servant.conf();
      // Any change of program, configuration or environment gives a new key, and start replaces
      // the old starter.
      for (auto& e : env) key += '\n' + e;
      if (starter.sock && starter.key == key) {
        via_starter = true;
      } else {
        via_starter = starter.start(program, servant.conf(), env, key);
      }
      if (via_starter) {
        std::vector<int> fds = {child_in.get(), child_out.get(), log_fd.get()};
        fds.insert(fds.end(), inherit.begin(), inherit.end());
        // A failed fork marks the starter broken, and the servant is then spawned directly in this
        // same try.
        via_starter = starter.fork_servant(name, fds, pid);
      }
    }
    if (!via_starter) {
      const int std_fds[3] = {child_in.get(), child_out.get(), log_fd.get()};
      started = spawn_process(program, args, env, std_fds, inherit, pid, error);
    }
  }
  if (!started) {
    std::string message = "Servant " + name + " not started: " + error;
    note(LM_ERROR, message);
    finish_try(task, deliver(task, made_up_reply(id, message, name, "not started", task->label,
                                                 task->id)));
    return;
  }
  // Closing this process's copies of the servant's ends lets the read end see EOF once the servant
  // closes its output, and makes writes fail once it closes its input.
  log_fd.reset();
  child_in.reset();
  child_out.reset();
  // Non-blocking, so that a partial write or read never stalls the loop.
  fcntl(in.get(), F_SETFL, O_NONBLOCK);
  fcntl(out.get(), F_SETFL, O_NONBLOCK);
  // How the end of the servant shows: the starter's message, or its pidfd.
  Fd pidfd;
#ifdef SYS_pidfd_open
  // The pidfd turns readable when the child exits; without it (-1) the loop falls back to polling
  // waitpid every 50 ms.
  if (!via_starter) pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
  const int exit_fd = via_starter ? starter.sock.get() : pidfd.get();

  const Clock::time_point start = Clock::now();
  const Clock::time_point never = Clock::time_point::max();
  // A time limit of 0 means no deadline.
  const Clock::time_point deadline = time_limit ? start + std::chrono::seconds(time_limit) : never;
  Clock::time_point stop_kill = never, exit_kill = never;
  Clock::time_point next_stop_check = start + STOP_POLL;
  size_t written = 0;
  std::string reply_text;
  bool line = false, eof = false, exited = false, killed = false;
  std::string kill_reason;
  int status = 0;
  char buf[65536];

  // Reads until EAGAIN, EOF or an error. After the reply line, further output is read and
  // discarded so the servant never blocks on a full pipe; for example, 70000 bytes sent as
  // "…}\nlog" keep only the text before the '\n'.
  auto read_out = [&] {
    for (;;) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0) {
        if (line) continue;  // what follows the reply line is not read
        reply_text.append(buf, static_cast<size_t>(n));
        size_t nl = reply_text.find('\n');
        if (nl != std::string::npos) {
          reply_text.resize(nl);
          line = true;
        } else if (reply_text.size() > MAX_REPLY_BYTES && !killed) {
          kill(pid, SIGKILL);
          killed = true;
          kill_reason =
              "answered more than " + std::to_string(MAX_REPLY_BYTES) + " bytes without a line end";
        }
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };

  for (;;) {
    // A directly spawned servant is reaped here without waiting; ECHILD also counts as its end.
    // Through the starter, the end arrives as a message.
    if (!exited && !via_starter) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) exited = true;
    }
    if (exited) {
      // One last read collects output written just before the exit.
      if (!eof) read_out();  // what the servant wrote before it ended
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= next_stop_check) {
      next_stop_check = now + STOP_POLL;
      if (stop_kill == never && check_stop()) {
        bool at_once;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          at_once = destroying_;
        }
        // While destroying, the kill comes at once; otherwise the servant gets kill_grace seconds
        // after the stop.
        stop_kill = at_once ? now : now + std::chrono::seconds(kill_grace);
      }
    }
    // Once the reply line is read, the servant has EXIT_GRACE_SECONDS to exit.
    if (line && exit_kill == never) exit_kill = now + std::chrono::seconds(EXIT_GRACE_SECONDS);
    // Kill causes, in order: no reply by the deadline (for example, nothing after 60 s with a 60 s
    // limit); no reply by the stop's kill time; or still running after its exit grace, or after
    // the stop's kill time, once it has replied.
    if (!killed) {
      if (!line && now >= deadline)
        kill_reason = "gave no reply within its time limit of " + std::to_string(time_limit) + " s";
      else if (!line && now >= stop_kill)
        kill_reason = "was stopped: it did not end within the kill grace of " +
                      std::to_string(kill_grace) + " s";
      else if (now >= exit_kill || (line && now >= stop_kill))
        kill_reason = "did not exit after its reply";
      if (!kill_reason.empty()) {
        kill(pid, SIGKILL);
        killed = true;
        // Only logged when a reply exists; otherwise the reason becomes the error reply below.
        if (line) VLOG_WARNING("Servant %s %s: killed\n", name.c_str(), kill_reason.c_str());
      }
    }

    Clock::time_point wake =
        std::min({next_stop_check, line ? never : deadline, stop_kill, exit_kill});
    // Without a readable exit descriptor, or while waiting for a killed servant, the loop wakes
    // every 50 ms or 5 ms to check waitpid.
    if (exit_fd < 0 || killed)
      wake = std::min(wake, now + std::chrono::milliseconds(killed ? 5 : 50));
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    struct pollfd fds[3];
    nfds_t n = 0;
    int in_at = -1, out_at = -1;
    if (in) {
      in_at = static_cast<int>(n);
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (!eof) {
      out_at = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    int exit_at = -1;
    if (exit_fd >= 0) {
      exit_at = static_cast<int>(n);
      fds[n++] = {exit_fd, POLLIN, 0};
    }
    // The extra millisecond keeps poll from waking just before a timer because of truncation to
    // whole milliseconds.
    int ready_count = poll(fds, n, static_cast<int>(std::max<long long>(0, wait_ms + 1)));
    if (ready_count < 0 && errno != EINTR) {
      VLOG_ERROR("poll on servant %s failed, errno=%d, %m\n", name.c_str(), errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // On a timeout or EINTR, the timers and the child's state are checked again.
    if (ready_count <= 0) continue;
    if (in_at >= 0 && fds[in_at].revents) {
      while (written < text.size()) {
        ssize_t w = ::write(in.get(), text.data() + written, text.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // The pipe is full: the rest is written at the next POLLOUT.
        if (w < 0 && errno == EAGAIN) break;
        // The servant closed its input (or ended): it will not read the rest.
        consume_sigpipe();
        written = text.size();
      }
      // Closing our end gives the servant EOF after the request.
      if (written == text.size()) in.reset();
    }
    if (out_at >= 0 && fds[out_at].revents) read_out();
    if (via_starter && exit_at >= 0 && fds[exit_at].revents) {
      if (starter.read_exit(status)) {
        exited = true;
      } else {
        // The starter died: its servant, an orphan now, is killed and left
        // to init.
        if (!killed) kill(pid, SIGKILL);
        killed = true;
        if (kill_reason.empty() && !line) kill_reason = "lost its starter process";
        // As a wait status, the raw value of SIGKILL reads as killed by that signal, which
        // status_text reports.
        status = SIGKILL;
        exited = true;
      }
    }
  }
  // The starter reaps the servant only now, after the final read.
  if (via_starter && starter.sock) starter.reap();
  in.reset();
  out.reset();
  pidfd.reset();

  std::string st = status_text(status);
  Object reply;
  std::string problem;
  bool answered = false;
  // A full line is parsed even if the servant was then killed for not exiting; unterminated text
  // is parsed at EOF only when nothing was killed, so a reply written without '\n' before exiting
  // still counts.
  if (line || (eof && !reply_text.empty() && kill_reason.empty())) {
    problem = reply_problem(reply_text, id, reply);
    answered = problem.empty();
  }
  if (answered) {
    VLOG_DEBUG("Servant %s answered (%s)\n", name.c_str(), st.c_str());
  } else {
    std::string why;
    // Cause, in order: a kill reason, then an invalid reply, then no reply at all.
    if (!kill_reason.empty())
      why = kill_reason;
    else if (!problem.empty())
      why = "answered something that is not a JSON-RPC reply (" + problem + ")";
    else
      why = "ended without a reply";
    std::string message = "Servant " + name + " " + why + " (" + st + ")";
    note(LM_ERROR, message);
    reply = made_up_reply(id, message, name, st, task->label, task->id);
  }
  // Every try that got past set-up ends with exactly one deliver and one finish_try.
  finish_try(task, deliver(task, reply));
}

int Servant_Task_Scheduler::deliver(const std::shared_ptr<Task>& task, const Object& reply) {
  // result_mutex_ keeps result callbacks from different workers from overlapping; a callback that
  // throws counts as CODE_FAILED.
  std::lock_guard<std::mutex> lock(result_mutex_);
  try {
    return result_(reply);
  } catch (const std::exception& e) {
    VLOG_ERROR("The result callback of task %s threw: %s\n", task->label.c_str(), e.what());
    return CODE_FAILED;
  }
}

void Servant_Task_Scheduler::finish_try(const std::shared_ptr<Task>& task, int code) {
  // The locks are released before mutex_ is taken, since releasing them unlinks and closes files.
  task->release_locks();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    if (task->owner_counted) {
      task->owner_counted = false;
      auto o = running_per_owner_.find(task->owner);
      if (o != running_per_owner_.end() && --o->second == 0) running_per_owner_.erase(o);
    }
    if (code == CODE_SUCCESS) {
      ++succeeded_;
    } else if (code == CODE_FAILED_RETRY && retry_enabled_ && task->tries <= retries_ &&
               !stop_latched_ && !destroying_) {
      VLOG_INFO("Task %s failed (try %u), trying again in %d s\n", task->label.c_str(), task->tries,
                static_cast<int>(retry_interval_.count()));
      task->not_before = Clock::now() + retry_interval_;
      queue_.push_back(task);
    } else {
      ++failed_;
    }
  }
  // Wakes workers for a queued retry, for a freed owner slot, and for the end check in
  // worker_loop.
  cond_.notify_all();
}

}  // namespace corvanta
