// The process lock of Mount_Helper against real holders: another process
// (the flock tool), a killed process, and threads of this one.
#include "module/servant/mount_helper.h"
#include "host/framework/path_conf.h"
#include "host/log_capture.h"
#include "tests/support/process.h"
#include "tests/unit/host/framework/test_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using cnware::Mount_Helper;
using corvanta::Log_Capture;

namespace {

const char* LOCK_NAME = "cnware_process.lock";

class MountHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(corvanta::Path_Conf::make_dirs(root_.path() + STATE_DIR, 0750));
  }

  // Starts a process that holds the lock until it is signalled.
  void hold_in_child(test_support::Process& child) {
    test_support::Process_Options o;
    o.args = {"/bin/sh", "-c", "exec 9<>\"$0\" && flock -x 9 && echo held && exec sleep 120",
              helper_.lock_path()};
    o.out = test_support::Output::CAPTURE;
    ASSERT_TRUE(child.start(o)) << child.error();
    ASSERT_TRUE(child.wait_for_line("held", std::chrono::seconds(30))) << child.output();
  }

  // Whether another open file description can take the lock right now.
  bool free_now() {
    int fd = ::open(helper_.lock_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;  // not made yet
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  }

  static constexpr const char* STATE_DIR = "/var/opt/nexaris/corvanta/agent";
  Test_Root root_;
  Mount_Helper helper_{LOCK_NAME, 1, 0};
};

}  // namespace

TEST_F(MountHelper, RunsTheActionUnderTheLockFileOfTheStateDirectory) {
  mode_t old_mask = umask(022);
  bool free_inside = true;
  EXPECT_TRUE(helper_.act([&] {
    free_inside = free_now();
    return true;
  }));
  umask(old_mask);
  EXPECT_FALSE(free_inside);
  EXPECT_TRUE(free_now());
  EXPECT_EQ(helper_.lock_path(), root_.path() + STATE_DIR + "/" + LOCK_NAME);
  struct stat st;
  ASSERT_EQ(stat(helper_.lock_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The action's own result is act's.
  EXPECT_FALSE(helper_.act([] { return false; }));

  Log_Capture cap;
  EXPECT_FALSE(helper_.act(Mount_Helper::Action()));
  EXPECT_TRUE(cap.contains(", act is NULL:\n", LM_EMERGENCY));
}

TEST_F(MountHelper, WaitsWhileAnotherProcessHoldsTheLock) {
  test_support::Process holder;
  hold_in_child(holder);
  bool ran = false;
  int asked = 0;
  // The holder ends after the second busy attempt; the next one succeeds.
  EXPECT_TRUE(helper_.act(
      [&] {
        ran = true;
        return !holder.running();
      },
      [&] {
        if (++asked == 2) holder.stop();
        return false;
      }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(asked, 2);
}

// A lock freed in the middle of a long retry interval is taken at once,
// not at the interval's end.
TEST_F(MountHelper, AFreedLockIsTakenWithoutWaitingOutTheInterval) {
  test_support::Process holder;
  hold_in_child(holder);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.stop();
  });
  Mount_Helper slow(LOCK_NAME, 30, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.act([] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.join();
}

TEST_F(MountHelper, AKilledHolderLeavesTheLockFree) {
  test_support::Process holder;
  hold_in_child(holder);
  EXPECT_FALSE(free_now());
  holder.signal(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  int asked = 0;
  EXPECT_TRUE(helper_.act([] { return true; }, [&] { return ++asked, false; }));
  EXPECT_EQ(asked, 0);  // taken at the first attempt
}

TEST_F(MountHelper, StopAndTimeoutEndTheWait) {
  test_support::Process holder;
  hold_in_child(holder);
  Log_Capture cap;
  bool ran = false;
  auto action = [&] { return ran = true; };

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(helper_.act(action, [] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(cap.contains("Stop to acquire process lock.\n", LM_WARNING));

  Mount_Helper timed(LOCK_NAME, 1, 1);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(timed.act(action));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(cap.contains("Timeout(1) to acquire process lock, start from ", LM_ERROR));
  EXPECT_FALSE(ran);
}

TEST_F(MountHelper, ThreadsOfOneProcessExcludeEachOther) {
  std::atomic<int> inside{0}, most{0}, runs{0};
  auto action = [&] {
    int now = ++inside;
    if (now > most) most = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inside;
    ++runs;
    return true;
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      Mount_Helper own(LOCK_NAME, 1, 0);  // separate helpers, one lock name
      if (!own.act(action)) ++failures;
      if (!helper_.act(action)) ++failures;  // and one helper shared by the threads
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(most, 1);
}

TEST_F(MountHelper, AnUnusableLockFileIsAnError) {
  ASSERT_TRUE(root_.mkdir(std::string(STATE_DIR) + "/" + LOCK_NAME));  // a directory
  Log_Capture cap;
  EXPECT_FALSE(helper_.act([] { return true; }, [] { return false; }));
  EXPECT_TRUE(cap.contains("Unknown error to acquire process lock: ", LM_ERROR)) << cap.all();
}
