// Action and precondition scripts as real child processes: exit status,
// output lines to the callback, a closed standard input and no inherited
// descriptors, the time limit (the script and what it started are ended),
// processes left behind do not hold the job, and the script text stays out
// of the log.
#include "host/framework/script.h"

#include "host/log_capture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace corvanta;

namespace {

struct Lines {
  std::vector<std::pair<int, std::string>> seen;
  Log_Msg_Callback callback() {
    return [this](int priority, const std::string& text) { seen.emplace_back(priority, text); };
  }
};

// Sets CORVANTA_SCRIPT_TIMEOUT while it lives.
struct Timeout {
  explicit Timeout(const char* seconds) { setenv("CORVANTA_SCRIPT_TIMEOUT", seconds, 1); }
  ~Timeout() { unsetenv("CORVANTA_SCRIPT_TIMEOUT"); }
};

// True once no process has that id (a zombie still counts as there).
bool gone_within(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    if (stat >> pid_text >> comm >> state && state == "Z") {
      // Reparented to init or a subreaper, which reaps it in its own time.
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(Execute_Script, ExitStatusDecides) {
  const struct {
    const char* script;
    bool ok;
  } cases[] = {{"", true},        {"exit 0", true},         {"true; false", false},
               {"exit 3", false}, {"kill -TERM $$", false}, {"no-such-command-here", false}};
  for (auto& c : cases) {
    Lines lines;
    EXPECT_EQ(execute_script(c.script, false, lines.callback()), c.ok) << c.script;
    EXPECT_EQ(execute_script(c.script, false, nullptr), c.ok) << c.script;
  }
}

TEST(Execute_Script, OutputLinesReachTheCallback) {
  Lines lines;
  ASSERT_TRUE(
      execute_script("echo one; echo two >&2; printf 'a\\n\\nb'; read x || echo 'stdin is empty'",
                     false, lines.callback()));
  std::vector<std::pair<int, std::string>> out, err;
  for (auto& l : lines.seen) (l.first == LM_WARNING ? err : out).push_back(l);
  EXPECT_EQ(out,
            (std::vector<std::pair<int, std::string>>{
                {LM_INFO, "one"}, {LM_INFO, "a"}, {LM_INFO, ""}, {LM_INFO, "bstdin is empty"}}));
  EXPECT_EQ(err, (std::vector<std::pair<int, std::string>>{{LM_WARNING, "two"}}));

  Lines big;
  ASSERT_TRUE(execute_script("head -c 200000 /dev/zero | tr '\\0' x", false, big.callback()));
  size_t total = 0;
  for (auto& l : big.seen) {
    EXPECT_LE(l.second.size(), 64u * 1024);
    total += l.second.size();
  }
  EXPECT_EQ(total, 200000u);
}

TEST(Execute_Script, InheritsNoDescriptorOfTheCaller) {
  int fd = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(fd, 3);
  std::string script = "test -e /proc/$$/fd/" + std::to_string(fd) + " && exit 1; exit 0";
  EXPECT_TRUE(execute_script(script, false, nullptr));
  Lines lines;
  EXPECT_TRUE(execute_script(script, false, lines.callback()));
  ::close(fd);
}

TEST(Execute_Script, IgnoredSignalsAreNotInherited) {
  struct sigaction old;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ign, &old);
  EXPECT_FALSE(execute_script("kill -TERM $$; exit 0", false, nullptr));
  sigaction(SIGTERM, &old, nullptr);
}

TEST(Execute_Script, AFileRunsDirectly) {
  test_support::Temp_Root dir("script-test");
  ASSERT_TRUE(dir.write("ok.sh", "#!/bin/sh\necho \"args $#\"\n"));
  ASSERT_TRUE(dir.write("plain.sh", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod(dir.file("ok.sh").c_str(), 0700), 0);
  Lines lines;
  EXPECT_TRUE(execute_script(dir.file("ok.sh"), true, lines.callback()));
  EXPECT_EQ(lines.seen, (std::vector<std::pair<int, std::string>>{{LM_INFO, "args 0"}}));
  Log_Capture logs;
  EXPECT_FALSE(execute_script(dir.file("plain.sh"), true, nullptr));  // not executable
  EXPECT_FALSE(execute_script(dir.file("missing.sh"), true, nullptr));
  EXPECT_TRUE(logs.contains("Failed to start a script", LM_ERROR));
}

// A hanging script is ended at its limit with everything it started; the
// call returns with the child reaped.
TEST(Execute_Script, AHangingScriptIsStoppedAtItsLimit) {
  test_support::Temp_Root dir("script-test");
  Timeout limit("1");
  Log_Capture logs;
  std::string script = "sleep 300 & echo $! > " + dir.file("bg.pid") +
                       "; trap '' TERM; echo started; while :; do sleep 1; done";
  Lines lines;
  EXPECT_FALSE(execute_script(script, false, lines.callback()));
  EXPECT_EQ(lines.seen, (std::vector<std::pair<int, std::string>>{{LM_INFO, "started"}}));
  EXPECT_TRUE(logs.contains("ran past its time limit of 1 seconds", LM_ERROR));
  pid_t bg = std::stoi(dir.read("bg.pid"));
  EXPECT_TRUE(gone_within(bg, std::chrono::seconds(10))) << bg;
  // Reaped: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A script that exits while a process it started keeps its output open is
// done when it exits; the leftover keeps running, untouched.
TEST(Execute_Script, ProcessesLeftBehindDoNotHoldTheCall) {
  test_support::Temp_Root dir("script-test");
  Timeout limit("20");
  std::string script = "sleep 60 & echo $! > " + dir.file("bg.pid") + "; echo done";
  Lines lines;
  EXPECT_TRUE(execute_script(script, false, lines.callback()));
  EXPECT_EQ(lines.seen, (std::vector<std::pair<int, std::string>>{{LM_INFO, "done"}}));
  pid_t bg = std::stoi(dir.read("bg.pid"));
  EXPECT_EQ(::kill(bg, SIGKILL), 0);
}

TEST(Execute_Script, TheScriptTextStaysOutOfTheLog) {
  Log_Capture logs;
  EXPECT_FALSE(execute_script("curl --user admin:topsecret http://0.0.0.0:1/ 2>/dev/null; exit 7",
                              false, nullptr));
  EXPECT_TRUE(logs.contains("exit status 7", LM_ERROR));
  EXPECT_FALSE(logs.contains("topsecret"));
}

TEST(Execute_Script, TimeLimitFromTheEnvironment) {
  const struct {
    const char* value;
    unsigned seconds;
  } cases[] = {{"5", 5},
               {"0", SCRIPT_TIMEOUT_DEFAULT},
               {"-5", SCRIPT_TIMEOUT_DEFAULT},
               {"abc", SCRIPT_TIMEOUT_DEFAULT},
               {"7s", SCRIPT_TIMEOUT_DEFAULT},
               {"", SCRIPT_TIMEOUT_DEFAULT}};
  for (auto& c : cases) {
    Timeout t(c.value);
    EXPECT_EQ(script_timeout_seconds(), c.seconds) << c.value;
  }
  EXPECT_EQ(script_timeout_seconds(), SCRIPT_TIMEOUT_DEFAULT);
}
