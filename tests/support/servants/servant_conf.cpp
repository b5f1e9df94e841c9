/*
 * Builds the test servant's svc.conf from one table of method/handler pairs, writes it under a
 * root after making any missing directories, and names this build's servant program.
 */
#include "tests/support/servants/servant_conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace test_support {

namespace {

// Each row is {method, handler}; the table is walked twice, first for the #method lines, then for
// one dynamic service line per handler.
const char* const HANDLERS[][2] = {
    {"test.echo", "Test_Echo_Handler"},
    {"test.pooled_echo", "Test_Pooled_Echo_Handler"},
    {"test.sleep", "Test_Sleep_Handler"},
    {"test.fail", "Test_Fail_Handler"},
    {"test.fail_then_retry", "Test_Fail_Then_Retry_Handler"},
    {"test.crash", "Test_Crash_Handler"},
    {"test.hang", "Test_Hang_Handler"},
    {"test.garbage", "Test_Garbage_Handler"},
    {"test.silent", "Test_Silent_Handler"},
};

bool make_dirs(const std::string& path) {
  // Starting at 1 skips the empty prefix of a leading '/'; e.g. "/x/y" makes "/x", then "/x/y".
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (mkdir(path.substr(0, i).c_str(), 0750) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::string test_servant_conf_text() {
  std::string text = "# Test servant handlers: #method <method> <service>, then the services.\n";
  for (auto& h : HANDLERS) text += std::string("#method ") + h[0] + " " + h[1] + "\n";
  for (auto& h : HANDLERS)
    text += std::string("dynamic ") + h[1] + " Service_Object * " + CORVANTA_TEST_SERVANTS_LIB +
            ":_make_" + h[1] + "() \"\"\n";
  return text;
}

std::string write_test_servant_conf(const std::string& root) {
  std::string dir = root + "/etc/opt/nexaris/corvanta/agent/servant/cnware";
  if (!make_dirs(dir)) return std::string();
  std::string path = dir + "/svc.conf";
  std::ofstream out(path, std::ios::trunc);
  out << test_servant_conf_text();
  out.close();
  // Checking the stream after close() also catches a failed flush.
  return out ? path : std::string();
}

std::string test_servant_program() {
  return CORVANTA_SERVANT_BIN;
}

}  // namespace test_support
