/*
 * Unit tests for the process and temporary-directory helpers, each driving a real child process or
 * directory and checking what comes back. run_command is checked for exit codes, output, standard
 * input, environment changes, working directory and time-out. Process is checked for waiting on a
 * ready line or a file and for stopping a child that resists. spawn and reap are checked with raw
 * pipes, and Temp_Root with permissions, path handling and removal. A child ended by a signal is
 * expected to report 128 plus the signal number.
 */
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

// With this form of run_command, standard error is merged into the output, as the second case
// shows.
TEST(RunCommand, ExitCodesOutputAndInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string output;
  } cases[] = {
      {{"true"}, "", 0, ""},
      {shell("echo out; echo err >&2; exit 3"), "", 3, "out\nerr\n"},
      {{"cat"}, "line 1\nline 2\n", 0, "line 1\nline 2\n"},
      {{"cat"}, "", 0, ""},  // standard input is /dev/null, never the terminal
      {shell("kill -KILL $$"), "", 128 + SIGKILL, ""},
  };
  for (auto& c : cases) {
    Command_Result r = run_command(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back();
    EXPECT_EQ(r.output, c.output) << c.args.back();
  }
  // A program that cannot be started reports exit code -1 and a message in the output.
  Command_Result missing = run_command({"/nonexistent/program"});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_NE(missing.output.find("cannot run /nonexistent/program"), std::string::npos)
      << missing.output;
}

TEST(RunCommand, EnvironmentDirectoryAndTimeOut) {
  Temp_Root root("support-test");
  setenv("SUPPORT_TEST_GONE", "x", 1);
  Process_Options o;
  o.args = shell("echo \"$SUPPORT_TEST_SET/${SUPPORT_TEST_GONE:-unset}/$(pwd)\"");
  // A name without '=' removes that variable for the child, so the shell prints "unset" although
  // the parent has it set to x.
  o.env = {"SUPPORT_TEST_SET=yes", "SUPPORT_TEST_GONE"};
  o.dir = root.path();
  Command_Result r = run_command(o);
  EXPECT_EQ(r.output, "yes/unset/" + root.path() + "\n");
  unsetenv("SUPPORT_TEST_GONE");
  // Standard error stays out of the output unless asked for.
  o.args = shell("echo out; echo err >&2");
  EXPECT_EQ(run_command(o).output, "out\n");
  o.err_to_out = true;
  EXPECT_EQ(run_command(o).output, "out\nerr\n");

  // The 100 ms time-out ends sleep 30 with SIGTERM, and the 10 s bound shows the call did not wait
  // for sleep to finish.
  auto t0 = std::chrono::steady_clock::now();
  o = Process_Options();
  o.args = {"sleep", "30"};
  r = run_command(o, 100ms);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, WaitsForAReadyLineAndStopsAChildThatIgnoresSIGTERM) {
  Temp_Root root("support-test");
  Process p;
  Process_Options o;
  // Only a whole line counts: the port is not read from half a line.
  o.args = shell(
      "trap '' TERM; printf 'starting\\nlistening on 12'; sleep 0.2; echo 345; "
      "echo oops >&2; exec sleep 60");
  // The trap makes the shell ignore SIGTERM, and exec keeps that for sleep, so stop(300ms) has to
  // fall back to SIGKILL. errors() still sees the text written to err.log.
  o.out = Output::CAPTURE;
  o.err = Output::file(root.file("err.log"));
  ASSERT_TRUE(p.start(o)) << p.error();
  std::string line;
  // The match only completes once 345 arrives, so the whole line is returned.
  ASSERT_TRUE(p.wait_for_line("listening on", 10s, &line));
  EXPECT_EQ(line, "listening on 12345");
  EXPECT_TRUE(p.wait_until([&] { return p.errors() == "oops\n"; }, 10s));
  EXPECT_TRUE(p.running());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.stop(300ms), 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.stop(), 128 + SIGKILL);  // stopping again tells the same
}

TEST(Process, AChildThatEndsEndsTheWaitEarly) {
  Temp_Root root("support-test");
  Process p;
  Process_Options o;
  o.args = shell("echo no port for you; exit 4");
  o.out = Output::CAPTURE;
  ASSERT_TRUE(p.start(o));
  auto t0 = std::chrono::steady_clock::now();
  // The child exits with code 4 without writing the file, so the wait returns false well before 30
  // s.
  EXPECT_FALSE(p.wait_for_file(root.file("port"), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(p.exit_status(), 4);
  EXPECT_EQ(p.output(), "no port for you\n");

  // A port file written by the child ends the wait with its content.
  o.args = shell("echo 4321 > " + root.file("port") + "; exec sleep 60");
  // The same Process object is started a second time with new arguments.
  ASSERT_TRUE(p.start(o));
  std::string port;
  EXPECT_TRUE(p.wait_for_file(root.file("port"), 10s, &port));
  EXPECT_EQ(port, "4321\n");
  // Here sleep keeps the default SIGTERM action, so a plain stop ends it with 128 + SIGTERM.
  EXPECT_EQ(p.stop(), 128 + SIGTERM);
}

TEST(Process, PipesAndRawProcessIds) {
  Process_Options o;
  o.args = {"cat"};
  o.pipe_stdin = true;
  o.out = Output::PIPE;
  Spawned c;
  ASSERT_TRUE(spawn(o, c));
  // Closing stdin_fd gives cat end of input, so it exits after echoing the three bytes.
  ASSERT_EQ(::write(c.stdin_fd, "abc", 3), 3);
  ::close(c.stdin_fd);
  char buf[8] = {};
  EXPECT_EQ(::read(c.stdout_fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  ::close(c.stdout_fd);
  EXPECT_EQ(reap(c.pid), 0);
  EXPECT_EQ(reap(c.pid), -1);  // reaped once only
}

TEST(Temp_Root, RemovedUnlessKept) {
  std::string gone, kept;
  {
    Temp_Root r("support-test");
    gone = r.path();
    // The directory is created with owner-only access.
    EXPECT_EQ(std::filesystem::status(gone).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // A leading slash is taken relative to the root, so write, read and file all agree on
    // a/b/c.txt. write also creates the missing parent directories.
    ASSERT_TRUE(r.write("/a/b/c.txt", "text"));
    EXPECT_EQ(r.read("a/b/c.txt"), "text");
    EXPECT_EQ(r.file("/a"), gone + "/a");
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
  // With CORVANTA_TEST_KEEP set, the directory outlives its Temp_Root. at() then takes it over,
  // empties it and removes it when destroyed.
  setenv("CORVANTA_TEST_KEEP", "1", 1);
  {
    Temp_Root r("support-test");
    kept = r.path();
  }
  unsetenv("CORVANTA_TEST_KEEP");
  EXPECT_TRUE(std::filesystem::exists(kept));
  {
    Temp_Root again = Temp_Root::at(kept);  // a given path starts empty
    EXPECT_TRUE(std::filesystem::is_empty(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
