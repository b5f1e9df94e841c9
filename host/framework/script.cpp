/*
 * Runs a shell command or an executable file in a new session, with stdin from /dev/null. When a
 * callback is given, the script's stdout and stderr reach it line by line at info and warning
 * priority; otherwise both go to /dev/null. The parent loops on poll over the two pipes and, where
 * the kernel offers it, a pidfd. It reaps the child with non-blocking waitpid until the child has
 * exited and its output has drained, or until the time limit taken from the environment passes. On
 * timeout the script's process group gets SIGTERM and then SIGKILL. Only exit status 0 counts as
 * success.
 */
#include "host/framework/script.h"

#include "host/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvanta {

namespace {

using Clock = std::chrono::steady_clock;
// A run of output without a newline is passed on in chunks of this size.
constexpr size_t LINE_MAX_BYTES = 64 * 1024;
constexpr auto KILL_GRACE = std::chrono::seconds(2);
// After the child exits, the pipes are read for at most this long, since a background process left
// by the script may keep them open.
constexpr auto LEFTOVER_OUTPUT = std::chrono::milliseconds(200);
constexpr int POLL_SLICE_MS = 50;

// One output stream of the script, cut into lines for the callback.
struct Stream {
  int fd = -1;
  int priority = LM_INFO;
  std::string line;

  // Each complete line is passed on without its '\n', and the rest waits for the next read.
  // "a\nbc" gives cb("a") and keeps "bc"; last flushes "bc".
  void deliver(const Log_Msg_Callback& cb, bool last) {
    size_t start = 0;
    for (;;) {
      size_t nl = line.find('\n', start);
      if (nl == std::string::npos) break;
      cb(priority, line.substr(start, nl - start));
      start = nl + 1;
    }
    line.erase(0, start);
    while (line.size() >= LINE_MAX_BYTES) {
      cb(priority, line.substr(0, LINE_MAX_BYTES));
      line.erase(0, LINE_MAX_BYTES);
    }
    if (last && !line.empty()) {
      cb(priority, line);
      line.clear();
    }
  }

  // Reads what is there; false at the end of the stream (or an error).
  bool read_some(const Log_Msg_Callback& cb) {
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR and EAGAIN keep the stream open. End of file or any other error closes it and flushes
    // the partial line.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      close();
      deliver(cb, true);
      return false;
    }
    line.append(buf, static_cast<size_t>(n));
    deliver(cb, false);
    return true;
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Closes both ends of a pipe that were not handed on.
struct Pipe {
  int fd[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's ends out of every other process it spawns. The dup2 copies on the
  // child's fds 1 and 2 do not carry the flag.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Hands the read end to a Stream, so the destructor no longer closes it.
  int take_read() {
    int f = fd[0];
    fd[0] = -1;
    return f;
  }
};

struct Spawn_Setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn_Setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn_Setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Waits for pid for up to limit; true once reaped.
bool reap_within(pid_t pid, int& status, Clock::duration limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as no such child, counts as reaped, so the loop ends instead
    // of spinning.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= end) return false;
    ::usleep(20 * 1000);
  }
}

}  // namespace

// Accepts a plain decimal from 1 to 30 days in seconds (2592000). Anything else gives the default:
// "90" gives 90, while "90s", "0" or an overflow do not. The leading '-' test is needed because
// strtoul accepts minus signs and wraps the value.
unsigned script_timeout_seconds() {
  const char* s = ::getenv("CORVANTA_SCRIPT_TIMEOUT");
  if (!s || !*s) return SCRIPT_TIMEOUT_DEFAULT;
  char* end = nullptr;
  errno = 0;
  unsigned long v = ::strtoul(s, &end, 10);
  if (errno || *end || v == 0 || v > 30UL * 24 * 3600 || *s == '-') return SCRIPT_TIMEOUT_DEFAULT;
  return static_cast<unsigned>(v);
}

bool execute_script(const std::string& script, bool is_file, const Log_Msg_Callback& callback) {
  // An empty script counts as success and starts no process.
  if (script.empty()) return true;
  const unsigned timeout = script_timeout_seconds();

  Pipe out, err;
  if (callback && (!out.open() || !err.open())) {
    int e = errno;
    VLOG_ERROR("Failed to run a script: no pipe for its output, errno=%d.\n", e);
    return false;
  }
  Spawn_Setup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (callback) {
    posix_spawn_file_actions_adddup2(&s.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    // The adddup2 must come after the addopen, so that stderr shares the /dev/null opened as fd 1.
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  }
  // The child keeps only fds 0 to 2 of the descriptors it inherits.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // Caught signals fall back to their defaults at exec anyway; ignored ones
  // (a server ignores SIGPIPE) would stay ignored without this.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  // An empty mask stops the child from inheriting signals blocked in the spawning thread.
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // With POSIX_SPAWN_SETSID the child leads a new session and process group whose id is pid, which
  // is what kill(-pid, ...) targets below.
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv needs non-const char*, so local copies are made; for a file, text also serves as argv[0].
  std::string shell = "/bin/sh", dash_c = "-c", text = script;
  char* sh_argv[] = {&shell[0], &dash_c[0], &text[0], nullptr};
  char* file_argv[] = {&text[0], nullptr};
  pid_t pid = -1;
  int rc = is_file ? ::posix_spawn(&pid, script.c_str(), &s.actions, &s.attr, file_argv, environ)
                   : ::posix_spawn(&pid, shell.c_str(), &s.actions, &s.attr, sh_argv, environ);
  // posix_spawn returns the error number rather than setting errno, so rc is what is logged.
  if (rc != 0) {
    VLOG_ERROR("Failed to start a script, errno=%d (%s).\n", rc, strerror(rc));
    return false;
  }

  Stream streams[2];
  // The parent must close its write ends, or the reads never see end of file.
  if (callback) {
    ::close(out.fd[1]);
    out.fd[1] = -1;
    ::close(err.fd[1]);
    err.fd[1] = -1;
    streams[0].fd = out.take_read();
    streams[0].priority = LM_INFO;
    streams[1].fd = err.take_read();
    streams[1].priority = LM_WARNING;
  }

  // Readable once the child has exited, where the kernel offers it;
  // otherwise the loop looks every POLL_SLICE_MS.
  Fd exit_fd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  // Set when the child is reaped; it starts the LEFTOVER_OUTPUT window.
  Clock::time_point exited_at{};
  bool exited = false, timed_out = false, lost = false;
  int status = 0;
  for (;;) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        exited = true;
        lost = r < 0;  // reaped elsewhere (SIGCHLD ignored): status unknown
        exited_at = Clock::now();
      }
    }
    bool open_streams = streams[0].fd >= 0 || streams[1].fd >= 0;
    auto now = Clock::now();
    // After the exit, the loop stops once both streams have closed or the leftover window has
    // passed.
    if (exited && (!open_streams || now - exited_at >= LEFTOVER_OUTPUT)) break;
    if (!exited && now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    for (int i = 0; i < 2; ++i) fds[i] = pollfd{streams[i].fd, POLLIN, 0};
    // The pidfd is left out once the child is reaped, so a readable pidfd does not make poll
    // return at once. A pidfd of -1 from a failed open is skipped by poll, and the 50 ms slice
    // paces the loop.
    fds[2] = pollfd{exited ? -1 : exit_fd.fd, POLLIN, 0};
    int n = ::poll(fds, 3, POLL_SLICE_MS);
    // On a timeout or an error of poll, the loop goes back to check waitpid and the deadline.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i)
      if (streams[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        streams[i].read_some(callback);
  }
  // Flushes any partial line still held, since the leftover window can end with streams open.
  for (auto& st : streams) {
    if (callback) st.deliver(callback, true);
    st.close();
  }

  if (timed_out) {
    VLOG_ERROR("A script ran past its time limit of %u seconds and was stopped.\n", timeout);
    ::kill(-pid, SIGTERM);
    // The group gets up to KILL_GRACE to end after SIGTERM. SIGKILL then goes out either way, for
    // whatever is left in the group.
    bool reaped = reap_within(pid, status, KILL_GRACE);
    ::kill(-pid, SIGKILL);  // the script, or what it left in its session
    // If the grace wait did not reap the child, a blocking wait does, so no zombie remains.
    if (!reaped)
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    return false;
  }
  if (lost) {
    VLOG_ERROR("A script ended but its exit status was lost (reaped elsewhere).\n");
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status))
    VLOG_ERROR("A script was ended by signal %d.\n", WTERMSIG(status));
  else
    VLOG_ERROR("A script failed with exit status %d.\n", WEXITSTATUS(status));
  return false;
}

}  // namespace corvanta
