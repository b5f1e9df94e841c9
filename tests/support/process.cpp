/*
 * Starts test child processes with fork and execve and routes each standard stream to the parent's
 * own, a memfd capture, a pipe, an appended file or /dev/null. An exec failure comes back through
 * a close-on-exec report pipe, so spawn() returns false rather than leaving a child that merely
 * exits 127. Live children are kept in a registry: an atexit sweep terminates any still running,
 * and try_reap hands the statuses it collected to their owners. Process wraps a Spawned child,
 * reads output back from captures or files, polls for lines, files or exit, and stops with SIGTERM
 * and then SIGKILL.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

// Children started by spawn() and not reaped yet; statuses of those the exit
// sweep reaped, for their owners.
std::mutex registry_mutex;
// Guarded by registry_mutex: a pid enters right after fork in the parent and leaves once reaped.
std::set<pid_t> live;
// Filled only by sweep(); try_reap erases an entry when it hands the status out.
std::map<pid_t, int> ended;
std::once_flag sweep_once;

// An exit code gives 0..255 and a signal gives 128 plus its number, e.g. SIGKILL (9) gives 137;
// anything else gives -1.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Stops every child left running when the process exits.
void sweep() {
  // The lock is held throughout, so try_reap in other threads waits until the sweep has finished.
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (pid_t pid : live) ::kill(pid, SIGTERM);
  // Children get five seconds after SIGTERM, polled every 10 ms; any still left are killed and
  // waited for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!live.empty()) {
    for (auto it = live.begin(); it != live.end();) {
      int ws = 0;
      if (::waitpid(*it, &ws, WNOHANG) == *it) {
        ended[*it] = status_of(ws);
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    if (live.empty() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : live) {
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    ended[pid] = status_of(ws);
  }
  live.clear();
}

// Reaps pid when it has ended (without waiting unless block): true with its
// status then, also when the exit sweep reaped it already.
bool try_reap(pid_t pid, bool block, int& status) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // An unregistered pid counts as ended: it gets the sweep's status if there is one, else -1.
    if (!live.count(pid)) {
      auto it = ended.find(pid);
      status = it == ended.end() ? -1 : it->second;
      if (it != ended.end()) ended.erase(it);
      return true;
    }
  }
  // The wait runs outside the lock, so a blocking wait does not hold up other threads.
  int ws = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &ws, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  // Zero comes only from WNOHANG while the child still runs.
  if (r == 0) return false;
  std::lock_guard<std::mutex> lock(registry_mutex);
  live.erase(pid);
  // A waitpid failure still counts as reaped, with status -1.
  status = r == pid ? status_of(ws) : -1;
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps descriptors for the child above 2, so that setting up 0..2 in the
// child never overwrites one still to be used.
int high_fd(int fd) {
  // E.g. a pipe that gets fd 1 because the test closed stdout is moved to 3 or higher with
  // close-on-exec set; if the move fails, -1 is returned and the original is closed.
  if (fd < 0 || fd > 2) return fd;
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return h;
}

// The program file: args[0] as given when it names a path, else found in PATH.
std::string find_program(const std::string& name) {
  // Scanning runs while at <= size, so a trailing colon yields an empty entry, which means "." as
  // in "a::b" giving a, ".", b. If nothing is found, the bare name goes to execve and its error is
  // reported.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(file.c_str(), X_OK) == 0) return file;
    at = colon + 1;
  }
  return name;
}

// Each change "NAME=value" replaces every NAME entry in a copy of environ; a change without '='
// only removes NAME.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    std::string name = c.substr(0, c.find('='));
    for (auto it = env.begin(); it != env.end();)
      it = it->compare(0, name.size() + 1, name + "=") == 0 ? env.erase(it) : it + 1;
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// One standard stream of a child: the descriptor the child takes and the
// parent's end (the same descriptor for a capture, which both use).
struct Stream_Fds {
  int child = -1;
  int parent = -1;
  void close_child() {
    // For a capture child equals parent, so only the child's copy is forgotten and the memfd stays
    // open for reading.
    if (child != parent) close_fd(child);
    child = -1;
  }
  void close_both() {
    close_child();
    close_fd(parent);
  }
};

bool open_output(const Output& to, const char* name, Stream_Fds& s, std::string& error) {
  switch (to.kind) {
    case Output::INHERIT:
      return true;
    case Output::CAPTURE:
      // Child and parent share one memfd: the child writes through its descriptor and the parent
      // later preads it from offset 0.
      s.parent = s.child = high_fd(::memfd_create(name, MFD_CLOEXEC));
      break;
    case Output::PIPE: {
      int p[2];
      // If pipe2 fails, child stays -1 and the errno is reported below.
      if (::pipe2(p, O_CLOEXEC) != 0) break;
      s.parent = high_fd(p[0]);
      s.child = high_fd(p[1]);
      break;
    }
    case Output::FILE:
      // The parent keeps no descriptor for a file; output is later read back by path.
      s.child = high_fd(::open(to.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      break;
    case Output::DISCARD:
      s.child = high_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      break;
  }
  // Only INHERIT leaves child at -1 and still succeeds, so the child keeps the parent's stream.
  if (s.child >= 0) return true;
  error = std::string("cannot set up standard ") + name + ": " + strerror(errno);
  return false;
}

}  // namespace

bool spawn(const Process_Options& options, Spawned& child, std::string* error) {
  child = Spawned();
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  if (options.args.empty()) return fail("no program to run");
  if (options.err.kind == Output::PIPE && !options.err_to_out)
    return fail("only standard output can be a pipe");
  // The sweep is registered with atexit once, at the first spawn.
  std::call_once(sweep_once, [] { std::atexit(sweep); });

  const std::string program = find_program(options.args[0]);
  // argv and envp point into these copies and are built before fork, because the child may only
  // make async-signal-safe calls.
  std::vector<std::string> args = options.args, env = environment(options.env);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  Stream_Fds in, out, err;
  auto close_all = [&] {
    for (Stream_Fds* s : {&in, &out, &err}) s->close_both();
  };
  std::string why;
  if (options.pipe_stdin) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + strerror(errno));
    in.child = high_fd(p[0]);
    in.parent = high_fd(p[1]);
    // A write to a child that has gone fails with EPIPE instead of killing
    // the test.
    ::signal(SIGPIPE, SIG_IGN);
  } else if (!options.input.empty()) {
    // All input is written and rewound before the child starts, so the child reads it from the
    // start and the parent never blocks feeding it.
    in.child = high_fd(::memfd_create("input", MFD_CLOEXEC));
    if (in.child < 0 ||
        ::write(in.child, options.input.data(), options.input.size()) !=
            static_cast<ssize_t>(options.input.size()) ||
        ::lseek(in.child, 0, SEEK_SET) != 0) {
      why = std::string("cannot set up standard input: ") + strerror(errno);
      close_all();
      return fail(why);
    }
  } else {
    // Without input the child reads /dev/null instead of the test's own standard input.
    in.child = high_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (!open_output(options.out, "output", out, why) ||
      (!options.err_to_out && !open_output(options.err, "error", err, why))) {
    close_all();
    return fail(why);
  }

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + strerror(errno);
    close_all();
    return fail(why);
  }
  // Lifted above 2 so that the dup2 calls onto 0..2 in the child cannot overwrite the report
  // descriptor.
  report[1] = high_fd(report[1]);
  // After PR_SET_PDEATHSIG the child compares getppid() with this value, which catches a parent
  // that died before the prctl took effect.
  const pid_t parent = ::getpid();
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const bool err_to_out = options.err_to_out;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive exec, and the parent may ignore SIGPIPE, so both
    // are reset.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int code = 0;
    if (::getppid() != parent)
      code = ESRCH;
    else if (dir && ::chdir(dir) != 0)
      code = errno;
    else if ((in.child >= 0 && ::dup2(in.child, 0) < 0) ||
             (out.child >= 0 && ::dup2(out.child, 1) < 0) ||
             (err_to_out ? ::dup2(1, 2) < 0 : (err.child >= 0 && ::dup2(err.child, 2) < 0)))
      code = errno;
    if (code == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  // Saved for the case where fork failed and pid is negative.
  int code = errno;
  ::close(report[1]);
  // The parent drops the child's pipe ends, so its reads see end-of-file once the child exits;
  // capture descriptors stay open.
  for (Stream_Fds* s : {&in, &out, &err}) s->close_child();
  ssize_t n = 0;
  if (pid > 0) {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      // Registered before the report is read, so the exit sweep covers the child from here on.
      live.insert(pid);
    }
    // The read returns 0 when execve succeeded and closed the pipe, or the child's errno when it
    // failed.
    while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  if (pid < 0 || n > 0) {
    int status;
    // The failed child is reaped so that it leaves the registry and no zombie remains.
    if (pid > 0) try_reap(pid, true, status);
    close_all();
    return fail("cannot run " + program + ": " + strerror(code));
  }
  child.pid = pid;
  child.stdin_fd = in.parent;
  // Only a pipe fills stdout_fd; a capture fills out_capture, and the other kinds leave -1.
  if (options.out.kind == Output::PIPE)
    child.stdout_fd = out.parent;
  else
    child.out_capture = out.parent;
  child.err_capture = err.parent;
  return true;
}

int reap(pid_t pid) {
  int status = -1;
  if (pid > 0) try_reap(pid, true, status);
  return status;
}

// The target stops and closes its own child first; the source is left with no child, status -1 and
// not live.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    stop();
    close_fds();
    child_ = o.child_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    err_to_out_ = o.err_to_out_;
    out_from_ = o.out_from_;
    err_from_ = o.err_from_;
    status_ = o.status_;
    live_ = o.live_;
    error_ = std::move(o.error_);
    o.child_ = Spawned();
    o.status_ = -1;
    o.live_ = false;
  }
  return *this;
}

bool Process::start(const Process_Options& options) {
  stop();
  close_fds();
  status_ = -1;
  error_.clear();
  out_ = options.out;
  err_ = options.err;
  err_to_out_ = options.err_to_out;
  struct stat st;
  // Existing file length is recorded so output() returns only what this run appended, e.g. reading
  // from byte 300 of a 300-byte log.
  out_from_ = out_.kind == Output::FILE && ::stat(out_.path.c_str(), &st) == 0 ? st.st_size : 0;
  err_from_ = err_.kind == Output::FILE && ::stat(err_.path.c_str(), &st) == 0 ? st.st_size : 0;
  live_ = spawn(options, child_, &error_);
  return live_;
}

void Process::close_fds() {
  close_fd(child_.stdin_fd);
  close_fd(child_.stdout_fd);
  close_fd(child_.out_capture);
  close_fd(child_.err_capture);
}

bool Process::running() {
  if (!live_) return false;
  // Non-blocking; once the child is reaped, status_ holds its status.
  if (!try_reap(child_.pid, false, status_)) return true;
  live_ = false;
  return false;
}

void Process::close_stdin() {
  close_fd(child_.stdin_fd);
}

// pread leaves the capture's offset alone, so each call returns the whole output again; a file is
// reopened by path each time and read from `from`.
std::string Process::read_stream(int capture, const Output& to, int64_t from) const {
  std::string text;
  int fd = capture;
  if (fd < 0 && to.kind == Output::FILE) fd = ::open(to.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  off_t at = capture >= 0 ? 0 : static_cast<off_t>(from);
  char buf[65536];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (fd != capture) ::close(fd);
  return text;
}

std::string Process::output() const {
  return read_stream(child_.out_capture, out_, out_from_);
}

std::string Process::errors() const {
  // With err_to_out the errors are part of output(), so this returns empty.
  return err_to_out_ ? std::string() : read_stream(child_.err_capture, err_, err_from_);
}

bool Process::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // The predicate is checked once more after the exit, so output written just before exiting is
    // not missed.
    if (!running()) return pred();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::wait_for_line(const std::string& text, std::chrono::milliseconds timeout,
                            std::string* line) {
  // Only captured or file output can be searched; for other kinds the call fails at once.
  if (out_.kind != Output::CAPTURE && out_.kind != Output::FILE) return false;
  return wait_until(
      [&] {
        std::string all = output();
        // Only complete lines count; text after the last newline waits for its newline.
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
          std::string l = all.substr(at, nl - at);
          if (l.find(text) == std::string::npos) continue;
          if (line) *line = l;
          return true;
        }
        return false;
      },
      timeout);
}

bool Process::wait_for_file(const std::string& path, std::chrono::milliseconds timeout,
                            std::string* content) {
  return wait_until(
      [&] {
        Output file = Output::file(path);
        std::string text = read_stream(-1, file, 0);
        // A missing or empty file counts as not written yet.
        if (text.empty()) return false;
        if (content) *content = text;
        return true;
      },
      timeout);
}

void Process::signal(int sig) {
  // Only a child not yet reaped is signalled, so a pid reused by another process is never hit.
  if (running()) ::kill(child_.pid, sig);
}

int Process::wait() {
  if (live_) {
    try_reap(child_.pid, true, status_);
    live_ = false;
  }
  return status_;
}

bool Process::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Sleeps double while under 10 ms: 1, 2, 4, 8, then 16 ms for each further round.
  auto pause = std::chrono::milliseconds(1);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}

int Process::stop(std::chrono::milliseconds grace) {
  // A child that has already ended keeps its recorded status and gets no signal.
  if (!running()) return status_;
  ::kill(child_.pid, SIGTERM);
  if (!wait_for_exit(grace)) {
    ::kill(child_.pid, SIGKILL);
    wait();
  }
  return status_;
}

Command_Result run_command(Process_Options options, std::chrono::milliseconds timeout) {
  // Inherited output becomes a capture, so the result always carries the output.
  if (options.out.kind == Output::INHERIT) options.out = Output::CAPTURE;
  Command_Result r;
  Process p;
  if (!p.start(options)) {
    // If starting fails, the output holds the reason.
    r.output = p.error();
    return r;
  }
  // A child still running at the timeout is stopped with SIGTERM and then SIGKILL.
  if (!p.wait_for_exit(timeout)) p.stop();
  r.exit_code = p.exit_status();
  r.output = p.output();
  return r;
}

Command_Result run_command(const std::vector<std::string>& args, const std::string& input) {
  Process_Options o;
  o.args = args;
  o.input = input;
  // Standard error is merged into the output.
  o.err_to_out = true;
  return run_command(std::move(o));
}

std::vector<std::string> shell(const std::string& line) {
  return {"/bin/sh", "-c", line};
}

uint16_t free_port() {
  // Binding port 0 on loopback lets the kernel choose a free port; the socket closes before
  // return, so another process may take the port first, and 0 means failure.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

}  // namespace test_support
