// The test-login ("cnware.login") and inventory ("cnware.list") handlers of
// libcnware.so end to end: cnware-sim with the default fixture and
// corvanta-agent in a private root, every request over the agent's HTTP
// JSON-RPC, CNware faults caused through the simulator's /sim/ endpoints.
#include "host/framework/rsa.h"
#include "tests/integration/apps/agent/agent_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// One simulator, one agent and one platform record for the whole suite.
struct World {
  // The private root the agent runs in; its path goes to key seeding, the agent and the command
  // line, and extra fixture files for other simulators are written into it.
  test_support::Temp_Root root{"corvanta-e2e"};
  // The simulator serving the default fixture; its port goes into every login parameter object, so
  // it must be running before any platform is added.
  std::unique_ptr<sim_test::Sim_Process> sim;
  // A client of the same simulator used only for its /sim/ endpoints, for faults and state, never
  // for agent traffic.
  std::unique_ptr<sim_test::Client> admin;
  std::unique_ptr<Agent_Process> agent;
  // The agent's public key from agent.pubkey; every password sent is encrypted with it, so it must
  // be set before login_params or add_platform is used.
  std::string pubkey;
  // Both platform fields hold the uuid returned by platform.add, or an empty string when that call
  // failed.
  std::string platform;      // good credentials
  std::string bad_platform;  // wrong password
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite; every helper below dereferences it,
// so they can run only while the suite is set up.
World* world = nullptr;

// RSA-encrypts text with the agent's public key and returns it base64; a failure is recorded as a
// non-fatal test failure carrying the error text, and the test goes on.
std::string encrypt(const std::string& text) {
  std::string cipher, error;
  EXPECT_TRUE(corvanta::rsa_encrypt_base64(world->pubkey, text, cipher, &error)) << error;
  return cipher;
}

// Builds the connection object that both cnware.login and platform.add take, aimed at the suite
// simulator over plain HTTP on the loopback; the password is encrypted for the agent, which the
// login error cases undo on purpose.
Object login_params(const std::string& user, const std::string& password) {
  Object p;
  p.set("host", "127.0.0.1");
  p.set("port", world->sim->port());
  p.set("ssl", false);
  p.set("username", user);
  p.set("password", encrypt(password));
  return p;
}

// Registers a platform as user admin with no storages and returns its uuid; on an error reply the
// test is marked failed and an empty string comes back.
std::string add_platform(const std::string& name, const std::string& password) {
  Object p = login_params("admin", password);
  p.set("name", name);
  p.set("storages", Array());
  Object r = world->agent->call("platform.add", Value(p));
  EXPECT_EQ(Agent_Process::error_code(r), 0) << Agent_Process::error_message(r);
  return r.count("result") ? r.at("result").get_obj().at("uuid").get_str() : "";
}

// Shares one World across all tests: the simulator and agent start once, and each test only clears
// faults afterwards, so a test must leave no other simulator state behind.
class Agent_E2E : public ::testing::Test {
 protected:
  // Order matters: the simulator runs before platforms naming its port are added, the key pair is
  // seeded before the agent starts, and the public key is fetched before add_platform encrypts
  // passwords.
  static void SetUpTestSuite() {
    world = new World;
    world->sim.reset(new sim_test::Sim_Process({"--task-delay-ms", "0"}));
    world->admin.reset(new sim_test::Client(*world->sim));
    seed_agent_key_pair(world->root.path(), CORVANTA_TEST_KEY_CACHE);
    world->agent.reset(new Agent_Process(world->root.path()));
    // An ASSERT here only returns from the setup, leaving pubkey and both platforms empty for the
    // tests that follow.
    ASSERT_TRUE(world->agent->start()) << world->agent->log();
    Object k = world->agent->call("agent.pubkey", Value(Object()));
    world->pubkey = k.at("result").get_obj().at("public_key").get_str();
    // Both adds are expected to succeed, so the wrong password of the second platform only shows
    // when a later list call logs in with it.
    world->platform = add_platform("lab", "Admin@123");
    world->bad_platform = add_platform("lab-wrong-password", "not-the-password");
  }
  // Stops the agent before the simulator it talks to, then frees the World together with its
  // temporary root.
  static void TearDownTestSuite() {
    world->agent.reset();
    world->sim.reset();
    delete world;
    world = nullptr;
  }
  // Clears every injected fault after each test, so a fault with tries left over cannot reach the
  // next test.
  void TearDown() override { world->admin->send("DELETE", "/sim/faults"); }

  // Makes the next count calls of method+path fail with a CNware error.
  static void inject(const std::string& method, const std::string& path, int count = 10) {
    // The error body the simulator sends with status 500; the tests check the agent's own
    // messages, not this text.
    Object body{{"code", Value("E500")}, {"message", Value("injected failure")}};
    Object f{{"method", Value(method)},
             {"path", Value(path)},
             {"status", Value(500)},
             {"count", Value(count)},
             {"body", Value(body)}};
    // An ASSERT in a static helper only returns from inject; the calling test carries on but is
    // marked failed.
    ASSERT_EQ(world->admin->send("POST", "/sim/faults", Value(f)).status, 200);
  }
  static uint64_t sessions() {
    // The simulator's session count; a rise of one shows that the agent logged in once.
    return world->admin->get("/sim/state").obj().at("sessions").get_uint64();
  }

  // Sends the default request id, which the login tests expect back as 1.
  static Object login(const Value& params) { return world->agent->call("cnware.login", params); }

  // A "cnware.list" params object for the good platform.
  static Object inventory(const std::string& view, const std::string& type,
                          const std::string& moid) {
    Object p;
    // With subtype inventory, type and moid name the item whose children are listed in view; empty
    // type and moid ask for the view's root.
    p.set("uuid", world->platform);
    p.set("subtype", "inventory");
    p.set("view", view);
    p.set("type", type);
    p.set("moid", moid);
    return p;
  }
  // Same shape as inventory but with subtype search: the item type goes under search_type and name
  // is the text to match, where a part such as B1 is enough; moid narrows storage pool and network
  // searches to one host.
  static Object search_params(const std::string& view, const std::string& type,
                              const std::string& moid, const std::string& name) {
    Object p;
    p.set("uuid", world->platform);
    p.set("subtype", "search");
    p.set("view", view);
    p.set("search_type", type);
    p.set("moid", moid);
    p.set("name", name);
    return p;
  }
  // The item array of a successful reply (fails the test otherwise).
  static Array items(const Object& params) {
    Object r = world->agent->call("cnware.list", Value(params));
    EXPECT_EQ(Agent_Process::error_code(r), 0) << Agent_Process::error_message(r);
    auto it = r.find("result");
    // A missing or non-array result gives an empty array, so a failed call shows as an error-code
    // failure plus mismatching summaries instead of a crash.
    if (it == r.end() || it->second.type() != json_spirit::array_type) return Array();
    return it->second.get_array();
  }
  // "name:type:children" of each item, in order.
  static std::vector<std::string> summary(const Array& a) {
    std::vector<std::string> out;
    for (auto& v : a) {
      const Object& o = v.get_obj();
      // A plus sign marks an item the agent says has children, a minus a leaf; for example a pool
      // summarises as Pool-A:Pool:+.
      out.push_back(o.at("name").get_str() + ":" + o.at("type").get_str() + ":" +
                    (o.at("has_children").get_bool() ? "+" : "-"));
    }
    return out;
  }
  // Returns a pointer into a, valid only while a lives, or nullptr when no item has exactly that
  // name.
  static const Object* find(const Array& a, const std::string& name) {
    for (auto& v : a)
      if (v.get_obj().at("name").get_str() == name) return &v.get_obj();
    return nullptr;
  }
};

using Strings = std::vector<std::string>;

// ---- test login ----

TEST_F(Agent_E2E, GoodLoginAnswersCodeMessageAndVersion) {
  Object r = login(Value(login_params("admin", "Admin@123")));
  ASSERT_EQ(Agent_Process::error_code(r), 0) << Agent_Process::error_message(r);
  const Object& result = r.at("result").get_obj();
  // Exactly three fields, so any extra field in the reply fails the test.
  EXPECT_EQ(result.size(), 3u);
  EXPECT_EQ(result.at("code").get_int(), 0);
  EXPECT_EQ(result.at("message").get_str(), "Success to login CNware");
  EXPECT_EQ(result.at("version").get_str(), "9.3.1");
  EXPECT_EQ(r.at("id").get_int(), 1);
}

TEST_F(Agent_E2E, LoginErrorsNameTheStepThatFailed) {
  Object no_host = login_params("admin", "Admin@123");
  // Only host is removed, which the agent reports as a parse and decrypt failure rather than as
  // invalid params.
  no_host.erase("host");
  Object clear_password = login_params("admin", "Admin@123");
  clear_password.set("password", "Admin@123");  // not encrypted for the agent
  // An empty fault_path means no fault; otherwise GET on that path fails before the login, so the
  // message names the step that was cut off.
  struct Case {
    const char* what;
    Value params;
    std::string fault_path;  // made to fail with a CNware error first
    int code;
    std::string message;
  } cases[] = {
      {"params is an array", Value(Array{Value("admin")}), "", -32602, "Invalid params"},
      {"login info without host", Value(no_host), "", -32603,
       "Failed to parse and decrypt login info."},
      {"undecryptable password", Value(clear_password), "", -32603,
       "Failed to decrypt the password."},
      {"wrong password", Value(login_params("admin", "wrong")), "", -32603,
       "Failed to login CNware."},
      {"unknown user", Value(login_params("nobody", "Admin@123")), "", -32603,
       "Failed to login CNware."},
      {"user query refused", Value(login_params("admin", "Admin@123")), "/api/identity/users",
       -32603, "Failed to query user."},
      {"role query refused", Value(login_params("admin", "Admin@123")),
       "/api/identity/roles/role-admin", -32603, "Failed to query role."},
      {"not a system manager", Value(login_params("operator", "Oper@123")), "", -32603,
       "User operator is not system manager."},
      {"product query refused", Value(login_params("admin", "Admin@123")),
       "/api/identity/about/us/product", -32603, "Failed to get version."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The injected fault stays until the DELETE below, so it touches only this case.
    if (!c.fault_path.empty()) inject("GET", c.fault_path);
    Object r = login(c.params);
    // Faults are cleared before the ASSERT below, which returns early and would otherwise leave
    // one active for the next case.
    world->admin->send("DELETE", "/sim/faults");
    EXPECT_EQ(Agent_Process::error_code(r), c.code);
    EXPECT_EQ(Agent_Process::error_message(r), c.message);
    ASSERT_TRUE(r.count("error"));
    const Object& e = r.at("error").get_obj();
    // Each error must carry a data member whose value is null.
    EXPECT_TRUE(e.count("data") && e.at("data").is_null());
    EXPECT_EQ(r.at("id").get_int(), 1);
  }
}

// A name-like user search also lists users whose login names merely contain
// the one given; the user who logged in is judged by its own role.
TEST_F(Agent_E2E, RoleCheckJudgesTheUserWhoLoggedIn) {
  // Reads the default fixture so a changed copy can be served without touching the one the suite
  // simulator uses.
  std::ifstream in(sim_test::default_fixture());
  std::stringstream text;
  text << in.rdbuf();
  Value fixture;
  ASSERT_TRUE(json_spirit::read(text.str(), fixture));
  Array& users = fixture.get_obj().at("users").get_array();
  Object sysop = users.at(0).get_obj();  // the administrator
  // The copy keeps the administrator's role and password but gets a new id and a login name that
  // contains operator.
  sysop.set("id", "user-sysoperator");
  sysop.set("loginName", "sysoperator");
  sysop.set("sysDefault", false);
  users.insert(users.begin(), Value(sysop));  // listed before "operator"
  std::string file = world->root.file("users-fixture.json");
  std::ofstream(file) << json_spirit::write(fixture);
  // A second simulator on its own port, serving the changed fixture for this test only.
  sim_test::Sim_Process sim({"--fixture", file, "--task-delay-ms", "0"});

  // A name-like search for operator also returns sysoperator, listed first; the agent must still
  // judge operator by its own role and refuse it.
  Object p = login_params("operator", "Oper@123");
  p.set("port", sim.port());
  Object r = login(Value(p));
  EXPECT_EQ(Agent_Process::error_message(r), "User operator is not system manager.");
  // The copied administrator logs in with the administrator's password and is accepted.
  p = login_params("sysoperator", "Admin@123");
  p.set("port", sim.port());
  r = login(Value(p));
  EXPECT_EQ(Agent_Process::error_code(r), 0) << Agent_Process::error_message(r);
}

TEST_F(Agent_E2E, PasswordsNeverReachTheAgentLog) {
  // One good and one failing login, both with passwords known in clear here; neither text may
  // appear anywhere in the agent log.
  login(Value(login_params("admin", "Admin@123")));
  login(Value(login_params("admin", "Wrong@Secret9")));
  std::string log = world->agent->log();
  EXPECT_EQ(log.find("Admin@123"), std::string::npos);
  EXPECT_EQ(log.find("Wrong@Secret9"), std::string::npos);
}

// ---- inventory: lists ----

TEST_F(Agent_E2E, RootDependsOnTheView) {
  // Every view except groups and tags, an unknown view name included, starts at the resource
  // pools.
  Strings pools = {"Pool-A:Pool:+", "Pool-B:Pool:+"};
  EXPECT_EQ(summary(items(inventory("hosts", "", ""))), pools);
  EXPECT_EQ(summary(items(inventory("storages", "", ""))), pools);
  EXPECT_EQ(summary(items(inventory("recovery", "", ""))), pools);
  EXPECT_EQ(summary(items(inventory("no-such-view", "", ""))), pools);
  EXPECT_EQ(summary(items(inventory("groups", "", ""))),
            (Strings{"Company:BusinessGroup:+", "Lab:BusinessGroup:+"}));
  EXPECT_EQ(summary(items(inventory("tags", "", ""))),
            (Strings{"production:Tag:+", "testing:Tag:+", "unused:Tag:+"}));
}

TEST_F(Agent_E2E, PoolGivesClustersThenHostsOutsideClusters) {
  // pool-a holds only a cluster; pool-b also holds a host outside any cluster, listed after the
  // clusters.
  EXPECT_EQ(summary(items(inventory("hosts", "Pool", "pool-a"))),
            (Strings{"Cluster-A1:Cluster:+"}));
  EXPECT_EQ(summary(items(inventory("hosts", "Pool", "pool-b"))),
            (Strings{"Cluster-B1:Cluster:+", "cnode-4:HostSystem:+"}));
  // In the recovery view a host is a target, not a folder.
  EXPECT_EQ(summary(items(inventory("recovery", "Pool", "pool-b"))),
            (Strings{"Cluster-B1:Cluster:+", "cnode-4:HostSystem:-"}));
}

TEST_F(Agent_E2E, ClusterGivesHostsWithTheirConnectionStatus) {
  Array hosts = items(inventory("hosts", "Cluster", "cluster-a1"));
  EXPECT_EQ(summary(hosts), (Strings{"cnode-1:HostSystem:+", "cnode-2:HostSystem:+"}));
  for (auto& h : hosts) {
    EXPECT_EQ(h.get_obj().at("status").get_str(), "connected");
    // In the hosts view a host carries status but neither size nor extended_attrs.
    EXPECT_FALSE(h.get_obj().count("size"));
    EXPECT_FALSE(h.get_obj().count("extended_attrs"));
  }
  // In the recovery view the same hosts become leaves.
  EXPECT_EQ(summary(items(inventory("recovery", "Cluster", "cluster-a1"))),
            (Strings{"cnode-1:HostSystem:-", "cnode-2:HostSystem:-"}));
}

TEST_F(Agent_E2E, HostGivesItsMachinesWithoutTheModulesOwn) {
  Array vms = items(inventory("hosts", "HostSystem", "host-1"));
  // "Corvanta-restore-tmp-1" runs on host-1 too but is never shown.
  EXPECT_EQ(summary(vms), (Strings{"corvanta-agent:VirtualMachine:-", "web-01:VirtualMachine:-"}));
  const Object* web = find(vms, "web-01");
  ASSERT_TRUE(web);
  // A machine's uuid is its CNware id, which differs from its name.
  EXPECT_EQ(web->at("uuid").get_str(), "vm-web-01");
  EXPECT_EQ(web->at("status").get_str(), "powered_on");
  EXPECT_GT(web->at("size").get_uint64(), 0u);
  EXPECT_FALSE(web->count("extended_attrs"));
  // The filter is case-sensitive: a lower-case "corvanta" machine is shown.
  Array host2 = items(inventory("hosts", "HostSystem", "host-2"));
  ASSERT_TRUE(find(host2, "corvanta-lowercase"));
  // db-01 reports powered_off, so status follows each machine's power state.
  EXPECT_EQ(find(host2, "db-01")->at("status").get_str(), "powered_off");
}

TEST_F(Agent_E2E, BusinessGroupGivesChildGroupsThenMachinesExceptInRecovery) {
  // bg-company holds only child groups; bg-db holds a child group and a machine, with groups
  // first.
  EXPECT_EQ(summary(items(inventory("groups", "BusinessGroup", "bg-company"))),
            (Strings{"Web services:BusinessGroup:+", "Databases:BusinessGroup:+"}));
  EXPECT_EQ(summary(items(inventory("groups", "BusinessGroup", "bg-db"))),
            (Strings{"Production databases:BusinessGroup:+", "db-01:VirtualMachine:-"}));
  // In the recovery view the machine under bg-db is left out and only the child group stays.
  EXPECT_EQ(summary(items(inventory("recovery", "BusinessGroup", "bg-db"))),
            (Strings{"Production databases:BusinessGroup:+"}));
}

TEST_F(Agent_E2E, TagGivesItsMachines) {
  EXPECT_EQ(summary(items(inventory("tags", "Tag", "tag-prod"))),
            (Strings{"web-01:VirtualMachine:-", "db-01:VirtualMachine:-"}));
  // An empty tag gives an empty array, which items accepts as a successful reply.
  EXPECT_TRUE(items(inventory("tags", "Tag", "tag-empty")).empty());
}

TEST_F(Agent_E2E, NetworksOfAHost) {
  // The Network type takes a host as moid; host-4 has only the management network.
  EXPECT_EQ(summary(items(inventory("recovery", "Network", "host-1"))),
            (Strings{"management:Network:-", "data-vlan100:Network:-"}));
  EXPECT_EQ(summary(items(inventory("recovery", "Network", "host-4"))),
            (Strings{"management:Network:-"}));
}

TEST_F(Agent_E2E, HardwareOfAHostCarriesItsFigures) {
  Array hw = items(inventory("recovery", "Hardware", "host-1"));
  // The Hardware listing is a single leaf item for the host itself, which makes hw[0] below valid.
  ASSERT_EQ(summary(hw), (Strings{"cnode-1:HostSystem:-"}));
  const Object& item = hw[0].get_obj();
  EXPECT_EQ(item.at("uuid").get_str(), "host-1");
  EXPECT_EQ(item.at("status").get_str(), "connected");
  const Object& a = item.at("extended_attrs").get_obj();
  std::set<std::string> keys;
  for (auto& kv : a) keys.insert(kv.first);
  // The exact key set is compared, so any added or dropped figure fails the test.
  EXPECT_EQ(keys, (std::set<std::string>{"allocable_memory", "cpu_cores", "cpu_mhz", "cpu_rate",
                                         "cpu_sockets", "memory", "memory_rate", "used_cpu_mhz",
                                         "used_memory"}));
  EXPECT_EQ(a.at("cpu_sockets").get_int(), 2);
  EXPECT_EQ(a.at("cpu_cores").get_int(), 16);
  EXPECT_DOUBLE_EQ(a.at("cpu_rate").get_real(), 21.5);
  // Memory figures are bytes: 137438953472 is 128 GiB, which the command line test finds printed
  // as 128.0 GiB, and 34359738368 is 32 GiB.
  EXPECT_DOUBLE_EQ(a.at("memory").get_real(), 137438953472.0);
  EXPECT_DOUBLE_EQ(a.at("used_memory").get_real(), 34359738368.0);
  // allocable_memory comes back as an unsigned integer, while memory and used_memory come back as
  // reals.
  EXPECT_EQ(a.at("allocable_memory").get_uint64(), 68719476736u);
  EXPECT_GT(a.at("cpu_mhz").get_real(), a.at("used_cpu_mhz").get_real());
}

TEST_F(Agent_E2E, StoragePoolsAndDevicesCarryTheirTypes) {
  Array pools = items(inventory("storages", "StoragePool", "host-1"));
  EXPECT_EQ(summary(pools), (Strings{"local-cnode-1:StoragePool:-", "nfs-share:StoragePool:-",
                                     "iscsi-lun1:StoragePool:-", "ceph-pool:StoragePool:-"}));
  // extended_attrs.type is a number per pool: 3 for nfs-share and 4 for ceph-pool here, and 6 for
  // fs-pool in the search test.
  EXPECT_EQ(find(pools, "nfs-share")->at("extended_attrs").get_obj().at("type").get_int(), 3);
  EXPECT_EQ(find(pools, "ceph-pool")->at("extended_attrs").get_obj().at("type").get_int(), 4);
  // The moid of a storage device listing is ignored.
  Array stores = items(inventory("storages", "StorageDevice", "ignored"));
  // All five storage devices come back whatever moid is sent.
  ASSERT_EQ(stores.size(), 5u);
  EXPECT_EQ(
      find(stores, "ceph-cluster")->at("extended_attrs").get_obj().at("storage_type").get_str(),
      "RBD");
  EXPECT_EQ(
      find(stores, "iscsi-array")->at("extended_attrs").get_obj().at("storage_type").get_str(),
      "IP_SAN");
  EXPECT_EQ(find(stores, "nfs-filer")->at("type").get_str(), "StorageDevice");
}

// ---- inventory: searches ----

TEST_F(Agent_E2E, SearchEveryType) {
  // Expected summaries in the hosts view and in the recovery view; only hosts and business groups
  // differ, both turning into leaves in recovery.
  struct Case {
    const char* type;
    const char* moid;
    const char* name;
    Strings hosts_view, recovery_view;
  } cases[] = {
      {"Pool", "", "Pool-", {"Pool-A:Pool:+", "Pool-B:Pool:+"}, {"Pool-A:Pool:+", "Pool-B:Pool:+"}},
      {"Cluster", "", "B1", {"Cluster-B1:Cluster:+"}, {"Cluster-B1:Cluster:+"}},
      {"HostSystem", "", "cnode-3", {"cnode-3:HostSystem:+"}, {"cnode-3:HostSystem:-"}},
      {"BusinessGroup",
       "",
       "Databases",
       {"Databases:BusinessGroup:+"},
       {"Databases:BusinessGroup:-"}},
      {"StoragePool", "host-3", "fs-pool", {"fs-pool:StoragePool:-"}, {"fs-pool:StoragePool:-"}},
      {"Network", "host-1", "vlan", {"data-vlan100:Network:-"}, {"data-vlan100:Network:-"}},
      {"Tag", "", "test", {"testing:Tag:+"}, {"testing:Tag:+"}},
      {"VirtualMachine", "", "web", {"web-01:VirtualMachine:-"}, {"web-01:VirtualMachine:-"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(summary(items(search_params("hosts", c.type, c.moid, c.name))), c.hosts_view);
    EXPECT_EQ(summary(items(search_params("recovery", c.type, c.moid, c.name))), c.recovery_view);
  }
  // In the storages view a found pool still carries its type attribute.
  Array pools = items(search_params("storages", "StoragePool", "host-3", "fs-pool"));
  EXPECT_EQ(pools[0].get_obj().at("extended_attrs").get_obj().at("type").get_int(), 6);
}

TEST_F(Agent_E2E, MachineSearchAddsTheHostInRecoveryAndHidesTheModulesOwn) {
  // orvanta matches corvanta-agent and corvanta-lowercase and also the restore machine, which the
  // agent hides in both views.
  Array hosts_view = items(search_params("hosts", "VirtualMachine", "", "orvanta"));
  Array recovery = items(search_params("recovery", "VirtualMachine", "", "orvanta"));
  Strings expected = {"corvanta-agent:VirtualMachine:-", "corvanta-lowercase:VirtualMachine:-"};
  EXPECT_EQ(summary(hosts_view), expected);
  EXPECT_EQ(summary(recovery), expected);
  // Only the recovery view adds extended_attrs, holding the host_id of the host each machine runs
  // on.
  EXPECT_FALSE(hosts_view[0].get_obj().count("extended_attrs"));
  EXPECT_EQ(
      find(recovery, "corvanta-agent")->at("extended_attrs").get_obj().at("host_id").get_str(),
      "host-1");
  EXPECT_EQ(
      find(recovery, "corvanta-lowercase")->at("extended_attrs").get_obj().at("host_id").get_str(),
      "host-2");
  // Searching for the hidden machine's own name still finds nothing.
  EXPECT_TRUE(items(search_params("recovery", "VirtualMachine", "", "restore-tmp")).empty());
}

// ---- inventory: errors, in the order they are checked ----

TEST_F(Agent_E2E, ListErrorsInTheirOrder) {
  // Returns a changed copy of p: key set to v, or removed when v is null, leaving the base objects
  // unchanged for the next case.
  auto with = [](Object p, const char* key, const Value& v) {
    if (v.is_null())
      p.erase(key);
    else
      p.set(key, v);
    return p;
  };
  Object good = inventory("hosts", "", "");
  Object good_search = search_params("hosts", "VirtualMachine", "", "web");
  // An unknown uuid shows which checks run before the platform lookup; the bad platform shows
  // which run before the login succeeds.
  Object unknown_platform = with(good, "uuid", Value("no-such-platform"));
  Object wrong_password = with(good, "uuid", Value(world->bad_platform));
  // A null Value makes with drop the key.
  const Value none;
  // Each case breaks params so the wanted error is the first check it fails; dropping moid and
  // type together gives the moid message, so moid is checked before type, and likewise search_type
  // before name.
  struct Case {
    const char* what;
    Value params;
    int code;
    const char* message;
  } cases[] = {
      {"params is an array", Value(Array()), -32602, "Invalid params: params type must be object."},
      {"uuid is a number", Value(with(good, "uuid", Value(7))), -32602,
       "Invalid params: 'uuid' is expected as string in params."},
      // Checked before the login: an unknown platform with no subtype.
      {"no subtype", Value(with(unknown_platform, "subtype", none)), -32602,
       "Invalid params: 'subtype' is expected as string in params."},
      {"unknown platform", Value(with(unknown_platform, "view", none)), -32603,
       "Internal error: failed to get login info."},
      {"wrong password", Value(with(wrong_password, "view", none)), -32603,
       "Internal error: failed to init service."},
      // Checked after the login.
      {"no view", Value(with(good, "view", none)), -32602,
       "Invalid params: 'view' is expected as string in params."},
      {"no moid", Value(with(with(good, "moid", none), "type", none)), -32602,
       "Invalid params: 'moid' is expected as string in params."},
      {"no type", Value(with(good, "type", none)), -32602,
       "Invalid params: 'type' is expected as string in params."},
      {"machines are leaves", Value(with(good, "type", Value("VirtualMachine"))), -32603,
       "Internal error: failed to list items."},
      {"no search_type", Value(with(with(good_search, "search_type", none), "name", none)), -32602,
       "Invalid params: 'search_type' is expected as string in params."},
      {"no name", Value(with(good_search, "name", none)), -32602,
       "Invalid params: 'name' is expected as string in params."},
      {"storage devices are not searched",
       Value(with(good_search, "search_type", Value("StorageDevice"))), -32603,
       "Internal error: failed to search items."},
      {"subtype in other letter case", Value(with(good, "subtype", Value("Inventory"))), -32602,
       "Invalid params: 'subtype' is invalid."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Request id 42 must come back unchanged, even on invalid params.
    Object r = world->agent->call("cnware.list", c.params, 42);
    EXPECT_EQ(Agent_Process::error_code(r), c.code);
    EXPECT_EQ(Agent_Process::error_message(r), c.message);
    EXPECT_EQ(r.at("id").get_int(), 42);
  }
}

TEST_F(Agent_E2E, MissingViewFailsOnlyAfterTheLogin) {
  Object p = inventory("hosts", "", "");
  p.erase("view");
  // Counts sessions first, since the view error must come after exactly one new login.
  uint64_t before = sessions();
  Object r = world->agent->call("cnware.list", Value(p));
  EXPECT_EQ(Agent_Process::error_message(r),
            "Invalid params: 'view' is expected as string in params.");
  EXPECT_EQ(sessions(), before + 1);
}

TEST_F(Agent_E2E, AFailingCNwareCallFailsTheListOrSearch) {
  // One fault on the hosts GET fails both a pool listing and a host search.
  inject("GET", "/api/compute/hosts");
  Object r = world->agent->call("cnware.list", Value(inventory("hosts", "Pool", "pool-a")));
  EXPECT_EQ(Agent_Process::error_message(r), "Internal error: failed to list items.");
  r = world->agent->call("cnware.list", Value(search_params("hosts", "HostSystem", "", "cnode")));
  EXPECT_EQ(Agent_Process::error_message(r), "Internal error: failed to search items.");
  // After the faults are cleared, pool-b lists its cluster and outside host again.
  world->admin->send("DELETE", "/sim/faults");
  EXPECT_EQ(items(inventory("hosts", "Pool", "pool-b")).size(), 2u);
}

TEST_F(Agent_E2E, ConcurrentRequestsEachGetTheirOwnAnswer) {
  std::vector<std::thread> threads;
  std::vector<Strings> got(8);
  // Eight threads alternate between host-1 and host-3; each writes only its own slot of got, and
  // the joins come before any read.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      got[i] = summary(items(inventory("hosts", "HostSystem", i % 2 ? "host-1" : "host-3")));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(got[i].size(), 2u) << i;  // host-1: 2 shown, host-3: ceph-app-01 and mixed-01
}

}  // namespace

namespace {

// Reads the first four bytes of the weight-limit record as a native-endian int32; a missing or
// shorter file gives -1.
int32_t weight_limit_record(const std::string& root) {
  std::ifstream in(root + "/var/opt/nexaris/corvanta/agent/weight-limit/cnware_limit_weight.lock",
                   std::ios::binary);
  int32_t v = -1;
  in.read(reinterpret_cast<char*>(&v), sizeof v);
  return in ? v : -1;
}

// The inventory service's "--slots N" from svc.conf reaches the weight-limit
// record when the agent loads the module (no block devices under the root).
TEST(Agent_Slots, SvcConfSlotsOptionSetsTheWeightLimitRecord) {
  test_support::Temp_Root temp("corvanta-e2e-slots");
  const std::string& root = temp.path();
  seed_agent_key_pair(root, CORVANTA_TEST_KEY_CACHE);
  {
    // Each agent lives in its own block, so the first has stopped before svc.conf is rewritten and
    // the second starts on the new text.
    Agent_Process agent(root);
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_EQ(weight_limit_record(root), 20);  // the default svc.conf
  }
  std::string svc = root + "/etc/opt/nexaris/corvanta/agent/svc.conf";
  std::ifstream in(svc);
  std::stringstream text;
  text << in.rdbuf();
  std::string conf = text.str();
  // The ASSERT stops the test if the default svc.conf no longer holds this text.
  size_t at = conf.find("--slots 20");
  ASSERT_NE(at, std::string::npos) << conf;
  // Replaces the 10 characters of "--slots 20" with "--slots 8".
  conf.replace(at, 10, "--slots 8");
  std::ofstream(svc) << conf;
  {
    Agent_Process agent(root);
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_EQ(weight_limit_record(root), 8);
    // The other handlers of the file still serve.
    Object r = agent.call("cnware.login", Value(Array()));
    EXPECT_EQ(Agent_Process::error_message(r), "Invalid params");
  }
}

}  // namespace

namespace {

// The command line against the suite's agent: (exit code, stdout + stderr).
std::pair<int, std::string> corvanta(const std::string& args) {
  test_support::Process_Options o;
  // Runs the command line binary through a shell with args as given, so quoting follows shell
  // rules.
  o.args = test_support::shell(std::string(CORVANTA_CLI_BIN) + " " + args);
  // The command line finds the agent's token under the agent's root.
  o.env = {"CORVANTA_AGENT_ADDRESS=" + world->agent->address(),
           "CORVANTA_ROOT=" + world->root.path()};
  // Stderr goes into the same output, so error messages can be searched along with normal output.
  o.err_to_out = true;
  auto r = test_support::run_command(o);
  return {r.exit_code, r.output};
}

TEST_F(Agent_E2E, CommandLineBrowsesTheInventory) {
  // login-test names the platform lab added during suite setup.
  auto [rc, out] = corvanta("login-test lab");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("CNware version 9.3.1"), std::string::npos) << out;

  std::tie(rc, out) = corvanta("ls lab HostSystem host-1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("web-01"), std::string::npos) << out;
  EXPECT_NE(out.find("powered_on"), std::string::npos) << out;
  // A size printed as 48.0 MiB must appear in the host-1 listing.
  EXPECT_NE(out.find("48.0 MiB"), std::string::npos) << out;
  // The module's own restore machine stays hidden in command line output too.
  EXPECT_EQ(out.find("Corvanta-restore"), std::string::npos) << out;

  std::tie(rc, out) = corvanta("ls lab --view recovery Hardware host-1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("128.0 GiB"), std::string::npos) << out;

  // With --json the output must parse as a JSON array of items.
  std::tie(rc, out) = corvanta("--json search lab VirtualMachine web --view recovery");
  EXPECT_EQ(rc, 0) << out;
  Value v;
  ASSERT_TRUE(json_spirit::read(out, v)) << out;
  ASSERT_EQ(v.type(), json_spirit::array_type);
  EXPECT_EQ(v.get_array().at(0).get_obj().at("uuid").get_str(), "vm-web-01");
}

TEST_F(Agent_E2E, CommandLineErrorsSayWhatWentWrong) {
  // rc is the expected exit code: 2 for an unknown view or missing arguments, 1 for the other
  // failures; says must appear in the combined output.
  struct Case {
    const char* args;
    int rc;
    const char* says;
  } cases[] = {
      {"login-test lab-wrong-password", 1, "Failed to login CNware."},
      {"ls lab-wrong-password", 1, "The platform refused the login"},
      {"ls lab VirtualMachine vm-web-01", 1, "machines are leaves"},
      {"search lab StorageDevice x", 1, "cannot be searched"},
      {"ls no-such-platform", 1, "no platform named 'no-such-platform'"},
      {"ls lab --view everything", 2, "unknown view 'everything'"},
      {"ls lab HostSystem", 2, "Usage:"},
      {"search lab VirtualMachine", 2, "Usage:"},
  };
  for (auto& c : cases) {
    auto [rc, out] = corvanta(c.args);
    EXPECT_EQ(rc, c.rc) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
}

}  // namespace
