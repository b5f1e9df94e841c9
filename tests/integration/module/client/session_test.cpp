// The CNware session against cnware-sim: login, re-login on 401, the error
// envelope, paging and TLS.
#include "module/client/dto/identity.h"
#include "tests/integration/module/client/client_fixture.h"

using namespace cnware;
using client_test::Sim_Test;
using json_spirit::Value;

namespace {

// A minimal record for exercising the generic paged listing.
struct Named {
  std::string id;
  std::string name;
  bool operator<<(const Object& obj) {
    return CNWARE_LOAD("Failed to load named, details: %s.\n",
                       [&] { json_spirit::extract_or_throw(obj)("id", id)("name", name); });
  }
};

TEST_F(Sim_Test, LogsInOnceAndReadsIdentity) {
  EXPECT_EQ(api_.login_count(), 1u);
  EXPECT_TRUE(static_cast<bool>(api_));
  corvanta::Loose_Version v;
  ASSERT_TRUE(api_.get_version(v));
  EXPECT_EQ(v.str(), "9.3.1");
  User user;
  ASSERT_TRUE(api_.query_user("admin", user));
  EXPECT_EQ(user.login_name, "admin");
  Role role;
  ASSERT_TRUE(api_.query_role(user.role_id, role));
  EXPECT_EQ(role.role_type_code, Role::SYSTEM_MANAGER);
  std::vector<Secret> secrets;
  ASSERT_TRUE(api_.list_secrets(secrets));
  EXPECT_EQ(secrets.size(), 2u);
  EXPECT_FALSE(api_.query_user("nobody-by-that-name", user));
  // Every request rode the one session.
  EXPECT_EQ(api_.login_count(), 1u);
  EXPECT_EQ(live_sessions(), 1u);
}

TEST_F(Sim_Test, WrongPasswordFailsInitAndEveryLaterCall) {
  API_Service bad;
  corvanta::Log_Capture logs;
  EXPECT_FALSE(bad.init(client_test::login_info(*sim_, "admin", "wrong-Password1")));
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_TRUE(logs.contains("Failed to login")) << logs.all();
  corvanta::Loose_Version v;
  EXPECT_FALSE(bad.get_version(v));
  EXPECT_TRUE(logs.contains("init_ is false"));
  EXPECT_FALSE(logs.contains("wrong-Password1"));
}

TEST_F(Sim_Test, ExpiredSessionLogsInAgainExactlyOnce) {
  ASSERT_TRUE(sim_admin("/sim/sessions/expire"));
  EXPECT_EQ(live_sessions(), 0u);
  corvanta::Loose_Version v;
  ASSERT_TRUE(api_.get_version(v));
  EXPECT_EQ(api_.login_count(), 2u);
  EXPECT_EQ(live_sessions(), 1u);
  // The new session serves the following calls without another login.
  ASSERT_TRUE(api_.get_version(v));
  EXPECT_EQ(api_.login_count(), 2u);
}

TEST_F(Sim_Test, SecondUnauthorizedAnswerFails) {
  const std::string path = "/api/identity/about/us/product";
  Value envelope = json_spirit::read_or_throw(
      R"({"status":401,"error":"Unauthorized","message":"login required","path":"/api/identity/about/us/product"})");
  ASSERT_TRUE(inject("GET", path, 401, envelope, 2));
  corvanta::Log_Capture logs;
  corvanta::Loose_Version v;
  uint64_t sent = api_.transport().exchanges();
  EXPECT_FALSE(api_.get_version(v));
  EXPECT_EQ(api_.login_count(), 2u);                   // one re-login
  EXPECT_EQ(api_.transport().exchanges() - sent, 3u);  // request, login, request
  EXPECT_EQ(logs.count("Failed to GET " + path +
                       ", status: 401, error: Unauthorized, "
                       "message: login required, path: " +
                       path + "..\n"),
            1u)
      << logs.all();
  // The session is usable again afterwards.
  EXPECT_TRUE(api_.get_version(v));
}

TEST_F(Sim_Test, ErrorEnvelopeGoesToTheCallerOrTheLog) {
  Role role;
  Error err;
  corvanta::Log_Capture logs;
  EXPECT_FALSE(api_.query_role("no-such-role", role, &err));
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.path, "/api/identity/roles/no-such-role");
  EXPECT_FALSE(err.message.empty());
  EXPECT_EQ(logs.all(), "");  // silent with an Error*

  EXPECT_FALSE(api_.query_role("no-such-role", role));
  EXPECT_EQ(logs.count("Failed to GET /api/identity/roles/no-such-role, " + err.str() + ".\n"), 1u)
      << logs.all();
  EXPECT_NE(err.str().find("status: 404, error: Not Found, message: "), std::string::npos);

  // A CNware business error carries a code and an exception name.
  ASSERT_TRUE(inject("GET", "/api/identity/roles/x", 500,
                     json_spirit::read_or_throw(R"({"errorCode":1201,"message":"role locked",
                         "exception":"com.cnware.RoleException"})")));
  EXPECT_FALSE(api_.query_role("x", role, &err));
  EXPECT_EQ(err.str(), "code: 1201, message: role locked, exception: com.cnware.RoleException");

  // No answer at all: an empty error.
  ASSERT_TRUE(inject("GET", "/api/identity/roles/y", 500, Value("not an object")));
  EXPECT_FALSE(api_.query_role("y", role, &err));
  EXPECT_EQ(err.str(), "");
}

class Paging_Test : public Sim_Test {
 protected:
  // 8 machines in the fixture plus 242: 250 in all.
  std::vector<std::string> sim_args() override {
    return {"--task-delay-ms", "0", "--extra-machines", "242"};
  }
};

TEST_F(Paging_Test, TwoHundredFiftyRecordsInThreeRequests) {
  std::vector<Named> list(1);  // what the caller held stays in front
  uint64_t sent = api_.transport().exchanges();
  ASSERT_TRUE(api_.list_resources_by_page("/api/compute/domains", list));
  EXPECT_EQ(api_.transport().exchanges() - sent, 3u);
  ASSERT_EQ(list.size(), 251u);
  std::set<std::string> ids;
  for (size_t i = 1; i < list.size(); ++i) ids.insert(list[i].id);
  EXPECT_EQ(ids.size(), 250u);  // every page once: "start" walked 0, 1, 2

  // The same listing through a JSON body is not served for machines; a
  // filtered query string still pages.
  std::vector<Named> filtered;
  ASSERT_TRUE(api_.list_resources_by_page(
      "/api/compute/domains", Condition{{"nameLike", "no-machine-is-named-so"}}, filtered));
  EXPECT_TRUE(filtered.empty());
}

TEST_F(Paging_Test, EachRequestAsksForTheStartThePreviousAnswerGave) {
  // A first answer that says "start": 1 makes the next request ask for page 1
  // (not 2): records 100..199 follow, then the last 50.
  ASSERT_TRUE(inject("GET", "/api/compute/domains", 200,
                     json_spirit::read_or_throw(
                         R"({"total":250,"start":1,"size":100,"data":[{"id":"x","name":"x"}]})")));
  std::vector<Named> list;
  uint64_t sent = api_.transport().exchanges();
  ASSERT_TRUE(api_.list_resources_by_page("/api/compute/domains", list));
  EXPECT_EQ(api_.transport().exchanges() - sent, 3u);
  EXPECT_EQ(list.size(), 151u);
  std::vector<Named> all;
  ASSERT_TRUE(api_.list_resources_by_page("/api/compute/domains", all));
  ASSERT_EQ(all.size(), 250u);
  EXPECT_EQ(list[1].id, all[100].id);
  EXPECT_EQ(list[150].id, all[249].id);
}

TEST_F(Paging_Test, AnEmptyPageBeforeTheTotalFailsInsteadOfLooping) {
  ASSERT_TRUE(inject("GET", "/api/compute/domains", 200,
                     json_spirit::read_or_throw(R"({"total":250,"start":0,"size":0,"data":[]})"),
                     5));
  std::vector<Named> list;
  corvanta::Log_Capture logs;
  uint64_t sent = api_.transport().exchanges();
  EXPECT_FALSE(api_.list_resources_by_page("/api/compute/domains", list));
  EXPECT_EQ(api_.transport().exchanges() - sent, 1u);
  EXPECT_TRUE(
      logs.contains("Failed to list /api/compute/domains, the page at start 0 holds no "
                    "records before the total 250 is reached.\n"))
      << logs.all();
  Error err;
  EXPECT_FALSE(api_.list_resources_by_page("/api/compute/domains", list, &err));
  EXPECT_EQ(err.code, -1);
  EXPECT_NE(err.message.find("holds no records"), std::string::npos);
}

TEST_F(Paging_Test, AListingLargerThanTheLimitStopsWithAClearError) {
  // A platform that reports a total of 10^9 and hands out one record a page
  // is refused at its first page, not paged until memory runs out.
  ASSERT_TRUE(
      inject("GET", "/api/compute/domains", 200,
             json_spirit::read_or_throw(
                 R"({"total":1000000000,"start":1,"size":1,"data":[{"id":"x","name":"x"}]})"),
             1));
  std::vector<Named> list;
  Error err;
  uint64_t sent = api_.transport().exchanges();
  EXPECT_FALSE(api_.list_resources_by_page("/api/compute/domains", list, &err));
  EXPECT_EQ(api_.transport().exchanges() - sent, 1u);
  EXPECT_NE(err.message.find("more than the limit of 1000000 records"), std::string::npos)
      << err.message;
  EXPECT_NE(err.message.find("a total of 1000000000"), std::string::npos) << err.message;
  ASSERT_EQ(pending_faults(), 0u);

  // The limit is the caller's: the real list passes at its exact size and
  // fails one record below it.
  std::vector<Named> all;
  ASSERT_TRUE(api_.list_resources_by_page("/api/compute/domains", all));
  api_.set_max_list_records(all.size());
  std::vector<Named> again;
  EXPECT_TRUE(api_.list_resources_by_page("/api/compute/domains", again));
  EXPECT_EQ(again.size(), all.size());
  api_.set_max_list_records(all.size() - 1);
  again.clear();
  EXPECT_FALSE(api_.list_resources_by_page("/api/compute/domains", again, &err));
  EXPECT_NE(err.message.find("more than the limit"), std::string::npos) << err.message;
}

TEST(Sim_TLS, VerifiesTheSimulatorCertificate) {
  sim_test::Sim_Process sim({"--task-delay-ms", "0"}, "", true);
  std::string cert = sim.state_dir() + "/tls-cert.pem";
  {
    // Verification is on by default: the self-signed certificate is refused.
    API_Service api;
    corvanta::Log_Capture logs;
    EXPECT_FALSE(api.init(client_test::login_info(sim)));
    EXPECT_TRUE(logs.contains("certificate")) << logs.all();
  }
  {
    API_Service api;
    api.transport().ca_file(cert);
    ASSERT_TRUE(api.init(client_test::login_info(sim)));
    corvanta::Loose_Version v;
    ASSERT_TRUE(api.get_version(v));
    EXPECT_EQ(v.str(), "9.3.1");
  }
}

}  // namespace
