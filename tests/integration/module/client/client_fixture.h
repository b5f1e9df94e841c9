// A cnware-sim process and an API_Service logged in to it, for the client's
// integration tests.
#pragma once

#include "host/log_capture.h"
#include "module/client/api_service.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace client_test {

inline cnware::Login_Info login_info(const sim_test::Sim_Process& sim,
                                     const std::string& user = "admin",
                                     const std::string& pwd = "Admin@123") {
  cnware::Login_Info info;
  info.host = "127.0.0.1";
  info.port = static_cast<uint16_t>(sim.port());
  info.ssl = sim.tls();
  info.username = user;
  info.password = json_spirit::Secure_String(pwd);
  return info;
}

class Sim_Test : public ::testing::Test {
 protected:
  // Extra simulator arguments of the fixture (override in a subclass).
  virtual std::vector<std::string> sim_args() { return {"--task-delay-ms", "0"}; }

  void SetUp() override {
    sim_.reset(new sim_test::Sim_Process(sim_args()));
    admin_.reset(new sim_test::Client(*sim_));
    ASSERT_TRUE(api_.init(login_info(*sim_)));
  }

  // POST to a /sim/ administration path; true on 200.
  bool sim_admin(const std::string& path, const json_spirit::Object& body = {}) {
    return admin_->send("POST", path, json_spirit::Value(body)).status == 200;
  }
  // Makes the next count calls of method+path answer status with body.
  bool inject(const std::string& method, const std::string& path, int status,
              const json_spirit::Value& body, int count = 1) {
    json_spirit::Object f = fault(method, path, status, count);
    if (!body.is_null()) f.set("body", body);
    return sim_admin("/sim/faults", f);
  }
  // Makes the next call of method+path answer status with text that is not
  // JSON, sent as is.
  bool inject_text(const std::string& method, const std::string& path, int status,
                   const std::string& text) {
    json_spirit::Object f = fault(method, path, status, 1);
    f.set("rawBody", json_spirit::Value(text));
    return sim_admin("/sim/faults", f);
  }
  // Injected answers not yet given.
  uint64_t pending_faults() {
    return admin_->get("/sim/state").obj().at("pendingFaults").get_uint64();
  }
  uint64_t live_sessions() { return admin_->get("/sim/state").obj().at("sessions").get_uint64(); }

  static json_spirit::Object fault(const std::string& method, const std::string& path, int status,
                                   int count) {
    return json_spirit::Object{{"method", json_spirit::Value(method)},
                               {"path", json_spirit::Value(path)},
                               {"status", json_spirit::Value(status)},
                               {"count", json_spirit::Value(count)}};
  }

  std::unique_ptr<sim_test::Sim_Process> sim_;
  std::unique_ptr<sim_test::Client> admin_;
  cnware::API_Service api_;
};

}  // namespace client_test
