// Backup sets of a platform through a real corvanta-agent: sets committed
// into a real corvanta-backupd are listed by catalog.sets (oldest first, by
// platform and machine) and by `corvanta sets`, and each refusal says why;
// verify and prune of those sets through the agent and `corvanta`.
#include "host/framework/rsa.h"
#include "host/storage/catalog.h"
#include "module/servant/cnware_backup_set.h"
#include "tests/integration/apps/agent/agent_process.h"
#include "tests/integration/apps/backupd/backupd_process.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using test_support::Temp_Root;

namespace {

// Relative path of agent.conf inside a Temp_Root; Test_Agent writes the config there before the
// agent starts.
const char* CONF = "etc/opt/nexaris/corvanta/agent/agent.conf";
// Host uuid of a platform that is never added to the agent; its committed set checks that listings
// stay inside the asked platform.
const char* OTHER_PLATFORM = "9d8c7b6a-5f4e-4d3c-8b2a-190807060504";

// An agent in a private root with the given agent.conf members.
struct Test_Agent {
  // The conf argument is the inside of a JSON object, so callers pass bare members such as
  // "\"backupd\": \"...\"" and this line adds the braces. The key pair is seeded before the agent
  // is started by its caller.
  explicit Test_Agent(const std::string& conf) : root("corvanta-catalog-test"), agent(root.path()) {
    root.write(CONF, "{" + conf + "}\n");
    seed_agent_key_pair(root.path(), CORVANTA_TEST_KEY_CACHE);
  }
  // Adds a platform record and returns its uuid.
  std::string add_platform(const std::string& name) {
    // The agent hands out its public key, and platform.add takes the password encrypted with it as
    // base64, so the plain "pw" never goes over the wire.
    Object r = agent.call("agent.pubkey", Value(Object()));
    std::string cipher;
    EXPECT_TRUE(corvanta::rsa_encrypt_base64(r.at("result").get_obj().at("public_key").get_str(),
                                             "pw", cipher));
    Object p{{"name", name}, {"host", "127.0.0.1"}, {"port", 8443},
             {"ssl", true},  {"username", "admin"}, {"password", cipher}};
    Object added = agent.call("platform.add", Value(p));
    EXPECT_TRUE(added.count("result")) << json_spirit::write(Value(added));
    // Returns an empty uuid when platform.add fails, so callers can assert non-empty instead of
    // letting at() throw on a missing result.
    return added.count("result") ? added.at("result").get_obj().at("uuid").get_str() : "";
  }
  // (exit code, stdout + stderr) of the command line against this agent.
  std::pair<int, std::string> cli(const std::string& args) {
    test_support::Process_Options o;
    // The command goes through a shell line, so args is split on spaces and must not hold quoted
    // or spaced values.
    o.args = test_support::shell(std::string(CORVANTA_CLI_BIN) + " --agent " + agent.address() +
                                 " " + args);
    // Points the command line at the agent's private root rather than any system-wide one.
    o.env = {"CORVANTA_ROOT=" + root.path()};
    // stderr is merged into output so that refusal messages, which tests search for, are in the
    // returned text along with stdout.
    o.err_to_out = true;
    auto r = test_support::run_command(o, std::chrono::seconds(60));
    return {r.exit_code, r.output};
  }

  Temp_Root root;
  Agent_Process agent;
};

// Builds a committable set whose size is 3 MiB and whose stored size is the sum of its two
// storages: 1048576 + 512 = 1049088 bytes. The end time is always start + 60.
cnware::CNware_Backup_Set make_set(const std::string& uuid, const std::string& incarnation,
                                   const std::string& platform, const std::string& vm_id,
                                   const std::string& vm_name, const char* type, int64_t start) {
  cnware::CNware_Backup_Set set;
  set.uuid = uuid;
  set.name = "nightly";
  set.type = type;
  set.incarnation = incarnation;
  set.uri = set.host_uuid = platform;
  set.resource_uuid = "res-1";
  set.start_time = start;
  set.end_time = start + 60;
  set.size = 3 << 20;
  set.source_size = 8 << 20;
  set.base_uuids = {incarnation == uuid ? uuid : incarnation};
  set.vm_id = set.resource_id = vm_id;
  set.vm_name = set.resource_name = vm_name;
  set.add_storage("pool-1", 1 << 20, Object());
  set.add_storage("pool-2", 512, Object());
  return set;
}

class AgentCatalog : public ::testing::Test {
 protected:
  // Order matters: backupd must be up for its URL and key to go into agent.conf, and the platform
  // must exist so its uuid can be the sets' host.
  void SetUp() override {
    ASSERT_TRUE(backupd_.start());
    agent_.reset(new Test_Agent("\"backupd\": \"" + backupd_.base_url + "\", \"access_key\": \"" +
                                backupd_.key + "\""));
    ASSERT_TRUE(agent_->agent.start()) << agent_->agent.log();
    platform_ = agent_->add_platform("lab");
    ASSERT_FALSE(platform_.empty());
    corvanta::RESTful_Catalog_Operator catalog(backupd_.base_url,
                                               json_spirit::Secure_String(backupd_.key), 10);
    // Committed out of time order; another platform's set is not listed.
    const std::string full1 = "11111111-0000-4000-8000-000000000001";
    // Starts run full1 1700000000, other platform 1700000500, db-1 1700001000, incremental
    // 1700002000, but the incremental is committed first. An oldest-first listing therefore proves
    // sorting by start time, not by commit order.
    const cnware::CNware_Backup_Set sets[] = {
        make_set("11111111-0000-4000-8000-000000000003", full1, platform_, "dom-1", "web-1",
                 "incremental", 1700002000),
        make_set(full1, full1, platform_, "dom-1", "web-1", "full", 1700000000),
        make_set("22222222-0000-4000-8000-000000000001", "22222222-0000-4000-8000-000000000001",
                 platform_, "dom-2", "db-1", "full", 1700001000),
        make_set("33333333-0000-4000-8000-000000000001", "33333333-0000-4000-8000-000000000001",
                 OTHER_PLATFORM, "dom-1", "web-1", "full", 1700000500),
    };
    // ASSERT inside SetUp stops the fixture, so no test body runs against a half-filled catalog.
    for (auto& s : sets) ASSERT_TRUE(catalog.commit(s, true)) << catalog.error();
  }

  // Calls catalog.sets and also checks that the answer names the platform by uuid, even when it
  // was asked for by name. On failure it returns an empty array, so size checks fail instead of
  // throwing.
  Array sets(const Object& params) {
    Object r = agent_->agent.call("catalog.sets", Value(params));
    EXPECT_TRUE(r.count("result")) << json_spirit::write(Value(r));
    if (!r.count("result")) return Array();
    EXPECT_EQ(r.at("result").get_obj().at("platform").get_str(), platform_);
    return r.at("result").get_obj().at("sets").get_array();
  }
  // Keeps the order of the answer, so comparisons against a vector check ordering as well as
  // membership.
  static std::vector<std::string> uuids(const Array& a) {
    std::vector<std::string> out;
    for (auto& s : a) out.push_back(s.get_obj().at("uuid").get_str());
    return out;
  }

  storage_test::Backupd_Process backupd_;
  std::unique_ptr<Test_Agent> agent_;
  std::string platform_;
};

}  // namespace

TEST_F(AgentCatalog, ListsSetsOfThePlatformOldestFirst) {
  // Three sets of "lab" sorted by start: full1 (1700000000), db-1 full (1700001000), incremental
  // (1700002000). The set of OTHER_PLATFORM at 1700000500 would fall between them if it leaked.
  Array all = sets(Object{{"platform", "lab"}});
  EXPECT_EQ(uuids(all), (std::vector<std::string>{"11111111-0000-4000-8000-000000000001",
                                                  "22222222-0000-4000-8000-000000000001",
                                                  "11111111-0000-4000-8000-000000000003"}));
  ASSERT_EQ(all.size(), 3u);
  const Object& incr = all[2].get_obj();
  EXPECT_EQ(incr.at("incarnation").get_str(), "11111111-0000-4000-8000-000000000001");
  EXPECT_EQ(incr.at("type").get_str(), "incremental");
  EXPECT_EQ(incr.at("vm_id").get_str(), "dom-1");
  EXPECT_EQ(incr.at("vm_name").get_str(), "web-1");
  EXPECT_EQ(incr.at("start_time").get_int64(), 1700002000);
  EXPECT_EQ(incr.at("size").get_int64(), 3 << 20);
  // Stored size is the sum of the set's storages, (1 << 20) + 512 = 1049088. That differs from
  // size (3 << 20), so the two fields cannot be confused.
  EXPECT_EQ(incr.at("stored_size").get_uint64(), (1u << 20) + 512u);

  // By uuid as by name; a machine by id or by name.
  EXPECT_EQ(sets(Object{{"platform", platform_}}).size(), 3u);
  // The vm filter matches either vm_id or vm_name. dom-1 and web-1 both give full1 plus its
  // incremental (2), since the other platform's dom-1 is excluded; db-1 and dom-2 give 1; an
  // unknown machine gives 0, not an error.
  struct Case {
    const char* vm;
    size_t n;
  } cases[] = {{"dom-1", 2}, {"web-1", 2}, {"db-1", 1}, {"dom-2", 1}, {"nobody", 0}};
  for (auto& c : cases)
    EXPECT_EQ(sets(Object{{"platform", "lab"}, {"vm", c.vm}}).size(), c.n) << c.vm;
}

TEST_F(AgentCatalog, CommandLineTableAndJson) {
  auto [rc, out] = agent_->cli("sets lab");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("SET"), std::string::npos) << out;
  EXPECT_NE(out.find("CHAIN"), std::string::npos) << out;
  // First occurrences only. "full" first appears on the full1 row, so full < db < incr means the
  // table runs oldest to newest.
  size_t full = out.find("full"), db = out.find("db-1"), incr = out.find("incremental");
  ASSERT_NE(incr, std::string::npos) << out;
  EXPECT_TRUE(full < db && db < incr) << "newest last:\n" << out;
  // 3 << 20 bytes prints as 3.0 MiB, and the stored 1049088 bytes rounds to 1.0 MiB.
  EXPECT_NE(out.find("3.0 MiB"), std::string::npos) << out;  // set size
  EXPECT_NE(out.find("1.0 MiB"), std::string::npos) << out;  // stored
  EXPECT_EQ(out.find("33333333"), std::string::npos) << out;
  EXPECT_NE(out.find("11111111-0000-4000-8000-000000000003"), std::string::npos)
      << "the set ids that restore takes\n"
      << out;

  // With --json the output must parse as a bare array: web-1 has two sets.
  std::tie(rc, out) = agent_->cli("--json sets lab --vm web-1");
  ASSERT_EQ(rc, 0) << out;
  Value v;
  ASSERT_TRUE(json_spirit::read(out, v)) << out;
  ASSERT_EQ(v.type(), json_spirit::array_type) << out;
  EXPECT_EQ(v.get_array().size(), 2u);

  // An empty match is not a failure: exit 0 with a message naming the machine and the platform.
  std::tie(rc, out) = agent_->cli("sets lab --vm nobody");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("No backup sets of machine nobody on platform lab"), std::string::npos) << out;
}

TEST_F(AgentCatalog, RefusalsSayWhy) {
  // Exit 1 is used for refusals found at run time (unknown platform), and exit 2 for malformed
  // command lines.
  struct Case {
    const char* args;
    int rc;
    const char* says;
  } cases[] = {
      {"sets nope", 1, "no platform 'nope'"},
      {"sets", 2, "give one platform"},
      {"sets lab --vm", 2, "--vm needs"},
      {"sets lab --bogus", 2, "unknown option --bogus"},
  };
  for (auto& c : cases) {
    auto [rc, out] = agent_->cli(c.args);
    EXPECT_EQ(rc, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  // catalog.sets without a platform is refused with -32602, JSON-RPC's invalid-params code.
  Object r = agent_->agent.call("catalog.sets", Value(Object{{"vm", "x"}}));
  EXPECT_EQ(Agent_Process::error_code(r), -32602);

  // The storage service gone: the agent says which one it cannot read.
  backupd_.kill_service(SIGKILL);
  auto [rc, out] = agent_->cli("sets lab");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("cannot read the catalog of the storage service at " + backupd_.base_url),
            std::string::npos)
      << out;
  // The access key must appear neither in the command's output nor in the agent's log, even when
  // the storage call fails.
  EXPECT_EQ(out.find(backupd_.key), std::string::npos) << out;
  EXPECT_EQ(agent_->agent.log().find(backupd_.key), std::string::npos);
}

TEST(AgentCatalogNoStorage, SaysTheAgentHasNoStorageService) {
  // Blank backupd in agent.conf, and an empty CORVANTA_BACKUPD in the agent's environment, so no
  // storage service is configured at all; the platform can still be added.
  Test_Agent a("\"backupd\": \"\"");
  a.agent.add_env("CORVANTA_BACKUPD=");
  ASSERT_TRUE(a.agent.start()) << a.agent.log();
  ASSERT_FALSE(a.add_platform("lab").empty());
  auto [rc, out] = a.cli("sets lab");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("the agent has no storage service configured"), std::string::npos) << out;
}

// Verify and prune through the agent and the command line: a machine's
// sets with real pieces, one of them damaged.
TEST_F(AgentCatalog, VerifyMarksDamageAndPruneKeepsChains) {
  // A real pool, so that verify can read the pieces back from disk.
  corvanta::Pool_Info pool = backupd_.create_pool("pool", false);
  ASSERT_FALSE(pool.uuid.empty());
  corvanta::RESTful_Catalog_Operator catalog(backupd_.base_url,
                                             json_spirit::Secure_String(backupd_.key), 10);
  // Machine app-1: full 1 and its incremental 2, then full 3.
  const std::string uuid[] = {"44444444-0000-4000-8000-000000000001",
                              "44444444-0000-4000-8000-000000000002",
                              "44444444-0000-4000-8000-000000000003"};
  // Index of each set's full: set 0 and set 2 are their own fulls, and set 1 is an incremental on
  // set 0. Starts are one day (86400 s) apart.
  const int full_of[] = {0, 0, 2};
  for (int i = 0; i < 3; ++i) {
    cnware::CNware_Backup_Set s = make_set(uuid[i], uuid[full_of[i]], platform_, "dom-9", "app-1",
                                           i == 1 ? "incremental" : "full", 1700100000 + i * 86400);
    // Drops make_set's two sample storages so the pool created above is the only storage of the
    // set.
    s.storages.clear();
    s.add_storage(pool.uuid, 0, Object());
    corvanta::Backup_Piece piece;
    piece.path = "/dom-9/piece" + std::to_string(i);
    piece.size = 2 << 20;
    piece.object = "vol-1";
    std::string error;
    // Writes a 2 MiB (2 << 20) image at the piece's path under pool/platform; the file is then
    // found again on disk through pool_dir.
    ASSERT_TRUE(storage_test::write_set_image(pool.url + "/" + platform_, backupd_.options(),
                                              piece.path, uuid[i], piece.size, error))
        << error;
    s.pieces.push_back(piece);
    ASSERT_TRUE(catalog.commit(s, true)) << catalog.error();
  }
  std::string first = backupd_.pool_dir(pool.uuid) + "/" + platform_ + "/dom-9/piece0";
  // Cuts piece0 from 2097152 to 300000 bytes, so verify should report damage at byte 300000. Set 1
  // depends on set 0, so two sets are damaged and only set 2 stays clean.
  ASSERT_EQ(::truncate(first.c_str(), 300000), 0);

  auto [rc, out] = agent_->cli("verify lab --vm app-1");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("DAMAGED " + platform_ + "/dom-9/piece0 at byte 300000 (set " + uuid[0]),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("breaks: " + uuid[0] + ", " + uuid[1]), std::string::npos) << out;
  EXPECT_NE(out.find("1 clean, 2 damaged"), std::string::npos) << out;

  // Set 2 is intact, so verify exits 0 and its JSON shows it read every byte.
  std::tie(rc, out) = agent_->cli("--json verify lab " + uuid[2]);
  EXPECT_EQ(rc, 0) << out;
  Value v;
  ASSERT_TRUE(json_spirit::read(out, v)) << out;
  EXPECT_EQ(v.get_obj().at("state").get_str(), "done");
  EXPECT_EQ(v.get_obj().at("bytes_done").get_uint64(), v.get_obj().at("bytes").get_uint64());

  // `corvanta sets` shows the marks.
  std::tie(rc, out) = agent_->cli("sets lab --vm app-1");
  ASSERT_EQ(rc, 0) << out;
  // uuid[1] appears only as a set id, never as a chain, so its first occurrence is its own row.
  // Its piece is intact, but it inherits DAMAGED from set 0.
  size_t line = out.find(uuid[1]);
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_NE(out.substr(line, out.find('\n', line) - line).find("DAMAGED"), std::string::npos)
      << out;
  line = out.find(uuid[2] + " ");
  EXPECT_NE(out.substr(line, out.find('\n', line) - line).find(" ok "), std::string::npos) << out;

  // Prune: a dry run says what would go and why, then the chain of the
  // newest set stays, the older chain goes; another machine is not touched.
  std::tie(rc, out) = agent_->cli("prune lab --vm app-1 --keep-last 1 --dry-run");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Dry run: 2 sets would be removed with 2 objects, 1 kept"), std::string::npos)
      << out;
  EXPECT_NE(out.find("no rule keeps it"), std::string::npos) << out;
  EXPECT_EQ(sets(Object{{"platform", "lab"}, {"vm", "app-1"}}).size(), 3u);
  std::tie(rc, out) = agent_->cli("prune lab --vm app-1 --keep-last 1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Removed 2 sets and 2 objects"), std::string::npos) << out;
  EXPECT_EQ(uuids(sets(Object{{"platform", "lab"}, {"vm", "app-1"}})),
            std::vector<std::string>{uuid[2]});
  // The three sets from SetUp plus set 2 remain, so the other machines were not touched.
  EXPECT_EQ(sets(Object{{"platform", "lab"}}).size(), 4u);

  struct Case {
    const char* args;
    int rc;
    const char* says;
  } cases[] = {
      {"verify lab", 2, "give one set, --vm NAME or --all"},
      {"verify lab --all --vm app-1", 2, "give one set, --vm NAME or --all"},
      {"verify lab 99999999-0000-4000-8000-000000000009", 1, "no backup set"},
      {"verify lab --vm nobody", 1, "no backup sets of machine nobody"},
      {"prune lab", 2, "give at least one of --keep-last"},
      {"prune lab --keep-last 0", 2, "give at least one of --keep-last"},
      {"prune lab --keep-daily x", 2, "--keep-daily needs a number"},
  };
  for (auto& c : cases) {
    std::tie(rc, out) = agent_->cli(c.args);
    EXPECT_EQ(rc, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
}
