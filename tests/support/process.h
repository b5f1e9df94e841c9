// Child processes for tests and benchmarks: the one place where they are
// started, waited for and stopped.
//
// A child runs a program (args[0]: a path, or a name looked up in PATH) with
// its arguments and extra environment. Standard input is /dev/null, a pipe or
// a given text; each output stream is inherited, captured in memory, piped,
// appended to a file or discarded. Process waits for a ready line or a port
// file with a deadline, and stops the child with SIGTERM, then SIGKILL after a
// grace period; every child is reaped. Children still running when the
// process exits are stopped the same way at exit, and a crash of the thread
// that started a child sends it SIGTERM (PR_SET_PDEATHSIG): start long-lived
// children from a thread that outlives them (the test's own thread).
//
// spawn() and reap() are the same mechanics for a harness that keeps the bare
// process id. A Process is used by one thread at a time; spawn() and reap()
// are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Where one output stream of a child goes (a PIPE: standard output only).
struct Output {
  enum Kind { INHERIT, CAPTURE, PIPE, FILE, DISCARD };
  Output(Kind k = INHERIT) : kind(k) {}  // NOLINT: Output::CAPTURE reads well
  // Appended to path (made when missing).
  static Output file(std::string path) {
    Output o(FILE);
    o.path = std::move(path);
    return o;
  }
  Kind kind;
  std::string path;
};

struct Process_Options {
  std::vector<std::string> args;
  // "NAME=value" set over this process's environment; "NAME" alone unsets it.
  std::vector<std::string> env;
  std::string dir;  // working directory; "" keeps this process's
  // Standard input: /dev/null, or a pipe (pipe_stdin), or the text of input.
  bool pipe_stdin = false;
  std::string input;
  Output out;
  Output err;
  bool err_to_out = false;  // standard error goes with standard output
};

// A child as spawn() leaves it: its id and the parent's ends of its pipes and
// captures (-1 when there are none); the caller closes them.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // pipe_stdin: write end
  int stdout_fd = -1;  // out PIPE: read end
  int out_capture = -1;
  int err_capture = -1;
};

// Starts a child. False with error set when the program cannot run (the
// child is then already reaped).
bool spawn(const Process_Options& options, Spawned& child, std::string* error = nullptr);
// Waits for a child of spawn() to end: its exit code, 128 + the signal that
// ended it, or -1 for an id that is not a live child of spawn().
int reap(pid_t pid);

class Process {
 public:
  Process() = default;
  ~Process() { stop(); }
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child (stopping one this object still runs). False with
  // error() set when it cannot run.
  bool start(const Process_Options& options);
  const std::string& error() const { return error_; }
  pid_t pid() const { return child_.pid; }
  // False once the child has ended (it is then reaped).
  bool running();

  int stdin_fd() const { return child_.stdin_fd; }
  void close_stdin();
  int stdout_fd() const { return child_.stdout_fd; }
  // Standard output / error so far: the captured text, or what the child
  // appended to its output file.
  std::string output() const;
  std::string errors() const;

  // Polls pred every 10 ms until it holds (true), or the child ends or
  // timeout passes (false).
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Waits for a whole line of standard output (captured or to a file)
  // holding text; line gets it.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout,
                     std::string* line = nullptr);
  // Waits for path to exist with some content; content gets it.
  bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout,
                     std::string* content = nullptr);

  void signal(int sig);
  // Waits for the end: the exit status as reap() gives it.
  int wait();
  bool wait_for_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after grace; the exit status (also when the child
  // had ended already; -1 when none was started).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  int exit_status() const { return status_; }

 private:
  std::string read_stream(int capture, const Output& to, int64_t from) const;
  void close_fds();

  Spawned child_;
  Output out_, err_;
  bool err_to_out_ = false;
  int64_t out_from_ = 0, err_from_ = 0;  // where this run's output starts in a FILE
  int status_ = -1;
  bool live_ = false;  // started and not reaped yet
  std::string error_;
};

struct Command_Result {
  int exit_code = -1;  // as reap(); -1 when it could not start
  std::string output;  // what the command wrote (or why it could not start)
};

// Runs a command to its end, stopping it as stop() does once timeout has
// passed. Standard output is captured unless the options send it elsewhere
// (standard error too with err_to_out).
Command_Result run_command(Process_Options options,
                           std::chrono::milliseconds timeout = std::chrono::minutes(10));
// The same with standard output and standard error captured together.
Command_Result run_command(const std::vector<std::string>& args, const std::string& input = "");
// {"/bin/sh", "-c", line}: a command line with redirections or pipes.
std::vector<std::string> shell(const std::string& line);

// A TCP port of 127.0.0.1 that is free right now (for a child to listen on,
// or to find nothing listening).
uint16_t free_port();

}  // namespace test_support
