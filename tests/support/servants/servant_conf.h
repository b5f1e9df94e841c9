// Test servant set-up: the servant configuration that maps the test methods
// ("test.echo", "test.pooled_echo", "test.sleep", "test.fail", "test.fail_then_retry",
// "test.crash", "test.hang", "test.garbage", "test.silent") to the handlers of
// the corvanta_test_servants library, and where the built servant program is.
// Thread-safe.
#pragma once

#include <string>

namespace test_support {

// The text of that svc.conf.
std::string test_servant_conf_text();
// Writes it where init_servant looks under the root
// ("<root>/etc/opt/nexaris/corvanta/agent/servant/cnware/svc.conf"), making
// the directories; the path, or "" when it cannot be written.
std::string write_test_servant_conf(const std::string& root);
// The corvanta-servant of this build.
std::string test_servant_program();

}  // namespace test_support
