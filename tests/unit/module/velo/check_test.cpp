/*
 * Tests the VELO_CHECK macros and VLOG_DEBUG against a log capture. Each check yields whether its
 * condition holds; a failure logs exactly one LM_EMERGENCY line, with the source file and the
 * expression, showing values where it compares them. The last test logs from four threads and
 * counts what arrives.
 */
#include "module/velo/check.h"
#include "host/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool needs_positive(int n_worker_threads) {
  // The macro's result is returned directly, so a check works as a boolean.
  return VELO_CHECK_GE(n_worker_threads, 1);
}

}  // namespace

TEST(Check, ComparisonShowsValueAndFails) {
  corvanta::Log_Capture cap;
  // 0 fails and 3 passes; only the failure logs, hence the single line below.
  EXPECT_FALSE(needs_positive(0));
  EXPECT_TRUE(needs_positive(3));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LM_EMERGENCY);
  EXPECT_NE(lines[0].text.find("Unexpected error in tests/unit/module/velo/check_test.cpp:"),
            std::string::npos)
      << lines[0].text;
  // The line shows the name with its value in parentheses and the relation that held instead: "<",
  // the opposite of GE.
  EXPECT_NE(lines[0].text.find(", n_worker_threads(0) < 1:\n"), std::string::npos) << lines[0].text;
}

TEST(Check, Wordings) {
  corvanta::Log_Capture cap;
  bool init_ = false;
  const char* chunk = nullptr;
  std::string uri;
  bool worker_ = true;
  EXPECT_FALSE(VELO_CHECK_TRUE(init_));
  EXPECT_FALSE(VELO_CHECK_NOTNULL(chunk));
  EXPECT_FALSE(VELO_CHECK_NOT_EMPTY_STR(uri));
  EXPECT_FALSE(VELO_CHECK_FALSE(worker_));
  EXPECT_TRUE(cap.contains(", init_ is false:\n"));
  EXPECT_TRUE(cap.contains(", chunk is NULL:\n"));
  EXPECT_TRUE(cap.contains(", uri is NULL or \"\":\n"));
  EXPECT_TRUE(cap.contains(", worker_ is true:\n"));
}

TEST(Log, MessagesFromEveryThreadArrive) {
  corvanta::Log_Capture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 50; ++i) VLOG_DEBUG("thread %d message %d\n", t, i);
    });
  for (auto& t : ts) t.join();
  // Four threads of 50 messages each give 200 lines; none may be lost.
  EXPECT_EQ(cap.count("message"), 200u);
}
