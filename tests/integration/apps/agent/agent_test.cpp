// corvanta-agent end to end: JSON-RPC errors, platform records, the module's
// host helpers against the real agent, the instance probe through the loaded
// libcnware.so, and the corvanta command line.
#include "host/framework/global_json_rpc.h"
#include "host/framework/host_manager.h"
#include "host/framework/rsa.h"
#include "host/log_capture.h"
#include "module/common/utils.h"
#include "tests/integration/apps/agent/agent_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

using test_support::Temp_Root;

// Parses a reply body into an Object. A body that does not parse is recorded as a test failure,
// and it yields an empty Object, as does any non-object value such as a batch array, so callers
// looking up fields find none.
Object parse(const std::string& text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.type() == json_spirit::obj_type ? v.get_obj() : Object();
}

// Runs the command line with stdin text in root (where it finds the agent's
// token); returns (exit code, stdout + stderr).
std::pair<int, std::string> run_cli(const std::string& root, const std::string& args,
                                    const std::string& input = "", const std::string& prefix = "") {
  test_support::Process_Options o;
  // The whole line goes through test_support::shell, so a prefix such as a setpriv invocation and
  // the arguments are split as a shell would split them.
  o.args = test_support::shell(prefix + CORVANTA_CLI_BIN + " " + args);
  // Only CORVANTA_ROOT is set, so the CLI finds the agent's token under the test's root unless
  // --token-file points elsewhere.
  o.env = {"CORVANTA_ROOT=" + root};
  o.input = input;
  // stderr is merged into the output because most checks below look for error messages.
  o.err_to_out = true;
  auto r = test_support::run_command(o, std::chrono::seconds(60));
  return {r.exit_code, r.output};
}

// One agent and one root are shared by every TEST_F of this suite. Records added in one test stay
// visible to later ones, and a stop()/start() inside a test restarts that shared agent for all
// tests that follow.
class Agent : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The agent must answer before its public key is
  // fetched, because encrypt() needs that key for every password the tests send.
  static void SetUpTestSuite() {
    root_ = new Temp_Root("corvanta-agent-test");
    agent_ = new Agent_Process(root_->path());
    ASSERT_TRUE(agent_->start()) << agent_->log();
    // The key is fetched once and cached in *pub_. PlatformRecordsRoundTrip checks that it is
    // unchanged after a restart, which keeps this cached copy valid across restarts.
    Object r = agent_->call("agent.pubkey", Value(Object()));
    *pub_ = r.at("result").get_obj().at("public_key").get_str();
  }
  static void TearDownTestSuite() {
    // The agent is deleted first, and its destructor stops the process, so it no longer writes
    // into the root when the Temp_Root goes.
    delete agent_;
    delete root_;
  }
  // Encrypts plain with the agent's public key, giving base64 text as platform.add expects. If
  // encryption fails, the test fails and an empty string is returned.
  static std::string encrypt(const std::string& plain) {
    std::string c;
    EXPECT_TRUE(corvanta::rsa_encrypt_base64(*pub_, plain, c));
    return c;
  }
  // Builds platform.add params in which only the name and the password cipher vary. Tests that
  // need another field, such as the port or the storages, set it on the returned Object.
  static Object platform(const std::string& name, const std::string& password_cipher) {
    Object p;
    p.set("name", name);
    p.set("host", "127.0.0.1");
    p.set("port", 8443);
    p.set("ssl", true);
    p.set("username", "admin");
    p.set("password", password_cipher);
    return p;
  }

  // Static pointers let the agent and its root outlive the individual tests between SetUpTestSuite
  // and TearDownTestSuite.
  static Temp_Root* root_;
  static Agent_Process* agent_;
  static std::string* pub_;
};

// Stays null until SetUpTestSuite creates the root.
Temp_Root* Agent::root_ = nullptr;
Agent_Process* Agent::agent_ = nullptr;
// Allocated during static initialisation, so *pub_ can always be dereferenced, even if setup stops
// before assigning it. It is never freed.
std::string* Agent::pub_ = new std::string;

}  // namespace

TEST_F(Agent, MalformedRequestsGetTheStandardErrors) {
  // Holds a request body, the JSON-RPC error code it must produce, and the id the reply must
  // carry. The id is null where the request's own id is absent or unusable.
  struct Case {
    const char* body;
    int code;
    Value id;
  } cases[] = {
      {"{bad", -32700, Value()},
      {"", -32700, Value()},
      {"42", -32600, Value()},
      {"[]", -32600, Value()},
      {R"({"method":"platform.list","id":1})", -32600, Value(1)},
      {R"({"jsonrpc":"1.0","method":"platform.list","id":2})", -32600, Value(2)},
      {R"({"jsonrpc":"2.0","method":5,"id":3})", -32600, Value(3)},
      {R"({"jsonrpc":"2.0","method":"platform.list","params":"x","id":4})", -32600, Value(4)},
      {R"({"jsonrpc":"2.0","method":"platform.list","id":{"a":1}})", -32600, Value()},
      {R"({"jsonrpc":"2.0","method":"no.such","id":"s"})", -32601, Value("s")},
      {R"({"jsonrpc":"2.0","method":"platform.add","params":[1],"id":6})", -32602, Value(6)},
      {R"({"jsonrpc":"2.0","method":"cnware.query","params":{"uuid":1},"id":7})", -32602, Value(7)},
  };
  // A malformed request still gets HTTP 200, because JSON-RPC errors travel in the body.
  for (auto& c : cases) {
    auto [status, body] = agent_->post(c.body);
    EXPECT_EQ(status, 200) << c.body;
    Object reply = parse(body);
    EXPECT_EQ(Agent_Process::error_code(reply), c.code) << c.body << " -> " << body;
    // A reply lacking "id" yields -1, which matches no expected id. Every error reply must
    // therefore carry "id", and the id must be null when the request's id was missing or, as with
    // {"a":1}, was not a usable id.
    EXPECT_EQ(reply.count("id") ? reply.at("id") : Value(-1), c.id) << c.body;
    // Each reply, whether an error or not, names version 2.0.
    EXPECT_EQ(reply.at("jsonrpc").get_str(), "2.0");
  }
  // A notification gets no answer; a batch gets one answer per request.
  EXPECT_EQ(agent_->post(R"({"jsonrpc":"2.0","method":"platform.list"})").first, 204);
  // The batch holds a request, a call to the unknown method "x" and a notification. The
  // notification gets no entry, so two replies come back. The check on index 1 assumes replies
  // keep the order of the requests.
  auto [status, body] = agent_->post(
      R"([{"jsonrpc":"2.0","method":"platform.list","id":1},{"jsonrpc":"2.0","method":"x","id":2},)"
      R"({"jsonrpc":"2.0","method":"platform.list"}])");
  Value batch;
  ASSERT_TRUE(json_spirit::read(body, batch)) << body;
  ASSERT_EQ(batch.get_array().size(), 2u);
  EXPECT_EQ(Agent_Process::error_code(batch.get_array()[1].get_obj()), -32601);
  // A configured module method whose service is not loaded says so.
  Object r = agent_->call("cnware.login", Value(Object()));
  if (Agent_Process::error_code(r) == -32601) {
    EXPECT_NE(Agent_Process::error_message(r).find("JSON_RPC_CNware_Login_Handler"),
              std::string::npos);
  }
}

TEST_F(Agent, PlatformRecordsRoundTrip) {
  // The password must be encrypted with this agent's key. The clear-text case further down shows
  // that a plain password is refused.
  Object p = platform("lab", encrypt("Pa55 word"));
  Object storage;
  storage.set("storage_uuid", "store-1");
  storage.set("name", "ceph-a");
  storage.set("type", "RBD");
  storage.set("username", "admin");
  storage.set("password", encrypt("AQCkey=="));
  // extended_attrs are stored as given, and get_stor_infos returns them below.
  storage.set("extended_attrs", Object{{"mon_host", Value("127.0.0.1:6789")}});
  // The NFS storage is a copy with another uuid and type and no password. The add still succeeds,
  // so a storage may lack a password.
  Object nfs = storage;
  nfs.set("storage_uuid", "store-2");
  nfs.set("type", "NFS");
  nfs.erase("password");
  p.set("storages", Array{Value(storage), Value(nfs)});
  Object added = agent_->call("platform.add", Value(p));
  ASSERT_EQ(Agent_Process::error_code(added), 0) << Agent_Process::error_message(added);
  // The agent assigns the uuid. Later lookups and the removal use it.
  std::string uuid = added.at("result").get_obj().at("uuid").get_str();
  // The reply to an add must not echo the password, not even in its encrypted form.
  EXPECT_EQ(added.at("result").get_obj().count("password"), 0u);

  // The list never shows passwords.
  Object list = agent_->call("platform.list", Value(Object()));
  // The whole reply is serialised, so a "password" key anywhere in the list, at any depth, fails
  // the check.
  std::string text = json_spirit::write(Value(list));
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lab\""), std::string::npos);

  // What the records file holds: encrypted passwords only, mode 0600.
  std::string file = root_->path() + "/var/opt/nexaris/corvanta/agent/platforms/platforms.json";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Only the permission bits are compared, so file type bits do not affect the result.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Neither clear-text password may appear in the stored file.
  EXPECT_EQ(stored.find("Pa55 word"), std::string::npos);
  EXPECT_EQ(stored.find("AQCkey=="), std::string::npos);

  // The module's helpers fetch and decrypt through the agent over HTTP.
  setenv("CORVANTA_ROOT", root_->path().c_str(), 1);
  setenv("CORVANTA_AGENT_ADDRESS", agent_->address().c_str(), 1);
  corvanta::Host_Manager::instance()->reset();
  cnware::Login_Info login;
  // The stored cipher comes back as the original clear text, and the port comes back as sent.
  ASSERT_TRUE(cnware::get_login_info(uuid, login));
  EXPECT_EQ(login.password.view(), "Pa55 word");
  EXPECT_EQ(login.port, 8443);
  std::vector<cnware::Stor_Info> rbd;
  // Filtering by type returns only the RBD storage of the two. host_uuid is filled with the
  // platform's uuid.
  ASSERT_TRUE(cnware::get_stor_infos(uuid, "RBD", rbd));
  ASSERT_EQ(rbd.size(), 1u);
  EXPECT_EQ(rbd[0].uuid, "store-1");
  EXPECT_EQ(rbd[0].host_uuid, uuid);
  EXPECT_EQ(rbd[0].password.view(), "AQCkey==");
  EXPECT_EQ(rbd[0].extended_attrs.at("mon_host").get_str(), "127.0.0.1:6789");
  std::vector<cnware::Stor_Info> none;
  // A type with no storages still returns true, with an empty list. An unknown platform returns
  // false instead.
  ASSERT_TRUE(cnware::get_stor_infos(uuid, "CEPHFS", none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(cnware::get_login_info("no-such-platform", login));
  corvanta::Host_Manager::instance()->reset();
  unsetenv("CORVANTA_AGENT_ADDRESS");
  unsetenv("CORVANTA_ROOT");

  // Refusals: the same name again, a password not encrypted for this agent,
  // bad fields.
  struct Case {
    const char* what;
    Object params;
    const char* message;
  } cases[] = {
      {"duplicate name", platform("lab", encrypt("x")), "exists already"},
      {"clear-text password", platform("other", "secret"), "not encrypted for this agent"},
      {"port out of range", platform("p2", encrypt("x")), "'port'"},
      {"empty name", platform("", encrypt("x")), "'name'"},
      {"storage without type", platform("p3", encrypt("x")), "storage 1: 'type'"},
  };
  // platform() always sets port 8443, so the out-of-range port is set after the array is built.
  // 70000 is above the largest TCP port, 65535.
  cases[2].params.set("port", 70000);
  // The storage copy without a type is refused as "storage 1", so storages are numbered from 1 in
  // messages.
  Object bad_storage = storage;
  bad_storage.erase("type");
  cases[4].params.set("storages", Array{Value(bad_storage)});
  // Every refusal comes back as -32602 (invalid params), and its message names the field at fault.
  for (auto& c : cases) {
    Object r = agent_->call("platform.add", Value(c.params));
    EXPECT_EQ(Agent_Process::error_code(r), -32602) << c.what;
    EXPECT_NE(Agent_Process::error_message(r).find(c.message), std::string::npos)
        << c.what << ": " << Agent_Process::error_message(r);
  }
  // The clear-text password "secret" must not appear in the log as a quoted JSON value.
  EXPECT_EQ(agent_->log().find("secret\""), std::string::npos);

  // Records survive a restart; the key pair stays the same.
  std::string key_before = *pub_;
  // The restart uses the same root, so the records and the key pair on disk are read back.
  agent_->stop();
  ASSERT_TRUE(agent_->start()) << agent_->log();
  // An unchanged public key shows that the key pair was reused. Passwords encrypted before the
  // restart therefore still decrypt.
  EXPECT_EQ(agent_->call("agent.pubkey", Value(Object()))
                .at("result")
                .get_obj()
                .at("public_key")
                .get_str(),
            key_before);
  Object q;
  // cnware.query accepts the platform's name "lab" in place of its uuid, and the answer carries
  // the real uuid.
  q.set("uuid", "lab");
  q.set("type", "host");
  Object host = agent_->call("cnware.query", Value(q));
  ASSERT_EQ(Agent_Process::error_code(host), 0);
  EXPECT_EQ(host.at("result").get_obj().at("uuid").get_str(), uuid);

  Object rm;
  rm.set("uuid", uuid);
  EXPECT_EQ(Agent_Process::error_code(agent_->call("platform.remove", Value(rm))), 0);
  // A second removal of the same uuid is refused with -32602, so removal is not idempotent.
  EXPECT_EQ(Agent_Process::error_code(agent_->call("platform.remove", Value(rm))), -32602);
  // Once the platform is removed, a query by its uuid fails as well.
  q.set("uuid", uuid);
  EXPECT_EQ(Agent_Process::error_code(agent_->call("cnware.query", Value(q))), -32602);
}

// A record nested too deep to be stored and answered again is refused at
// input; the stored records and the answers stay whole across a restart.
TEST_F(Agent, DeepRecordsAreRefusedAndTheStoreStaysWhole) {
  // "keep" is added first. After the deep attempts and a restart, its presence shows that the
  // store was not damaged.
  ASSERT_EQ(Agent_Process::error_code(
                agent_->call("platform.add", Value(platform("keep", encrypt("pw"))))),
            0);
  // The request nests the attributes 5 levels deep: 91 levels of them make
  // a request of 96 levels, the most a request may have.
  struct Case {
    const char* name;
    int levels;
    bool accepted;
  } cases[] = {{"edge", 91, true}, {"deep", 92, false}, {"deeper", 122, false}};
  // Each round wraps attrs in {"k": ...}. With 91 rounds, the innermost empty object sits at level
  // 5 + 91 = 96. With 92 rounds it sits at 97, one past the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    Value attrs = Object();
    for (int i = 0; i < c.levels; ++i) attrs = Object{{"k", attrs}};
    Object p = platform(c.name, encrypt("pw"));
    Object storage{{"storage_uuid", Value("s")},
                   {"name", Value("n")},
                   {"type", Value("RBD")},
                   {"username", Value("u")},
                   {"extended_attrs", attrs}};
    p.set("storages", Array{Value(storage)});
    Object req{{"jsonrpc", Value("2.0")},
               {"method", Value("platform.add")},
               {"params", Value(p)},
               {"id", Value(1)}};
    // post() is used instead of call() so the raw body is kept. Messages print only its first 200
    // characters, because a deep reply is long.
    auto [status, body] = agent_->post(json_spirit::write(Value(req)));
    EXPECT_EQ(status, 200);
    Object reply = parse(body);
    // An accepted record skips the refusal checks.
    if (c.accepted) {
      EXPECT_EQ(Agent_Process::error_code(reply), 0) << body.substr(0, 200);
      continue;
    }
    // A too-deep request is refused with -32700 (parse error), so it fails while being read,
    // before platform.add runs.
    EXPECT_EQ(Agent_Process::error_code(reply), -32700) << body.substr(0, 200);
    EXPECT_NE(Agent_Process::error_message(reply).find("nesting deeper than 96 levels"),
              std::string::npos)
        << body.substr(0, 200);
  }
  // After the restart, the list reflects what was stored on disk rather than what the running
  // agent held in memory.
  agent_->stop();
  ASSERT_TRUE(agent_->start());
  Object list = agent_->call("platform.list", Value(Object()));
  ASSERT_EQ(Agent_Process::error_code(list), 0) << json_spirit::write(Value(list));
  std::string text = json_spirit::write(Value(list));
  EXPECT_NE(text.find("\"keep\""), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("\"edge\""), std::string::npos) << text.substr(0, 200);
  // "\"deep" also matches the start of "\"deeper\"", so this one search shows that neither refused
  // record was stored.
  EXPECT_EQ(text.find("\"deep"), std::string::npos) << text.substr(0, 200);
}

TEST_F(Agent, KeyPairIsPrivate) {
  struct stat st;
  ASSERT_EQ(stat((root_->path() + "/var/opt/nexaris/corvanta/agent/keys/agent.key").c_str(), &st),
            0);
  // The private key must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_->path() + "/var/opt/nexaris/corvanta/agent/keys").c_str(), &st), 0);
  // The mask 0077 requires that group and others have no permissions on the key directory. The
  // owner's bits are not checked.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(Agent, InstanceProbeGoesThroughTheLoadedModule) {
  // The probe runs through the module the agent loaded, and it must report exactly one instance:
  // the proxy, enabled, with an empty uuid.
  Object r = agent_->call("instance.probe", Value(Object()));
  ASSERT_EQ(Agent_Process::error_code(r), 0) << agent_->log();
  const Array& list = r.at("result").get_obj().at("instances").get_array();
  ASSERT_EQ(list.size(), 1u) << agent_->log();
  const Object& i = list[0].get_obj();
  EXPECT_EQ(i.at("name").get_str(), "CNware_Proxy");
  EXPECT_EQ(i.at("type").get_str(), "cnware");
  EXPECT_EQ(i.at("state").get_str(), "enabled");
  EXPECT_EQ(i.at("uuid").get_str(), "");
  EXPECT_TRUE(i.at("options").get_obj().at("is_proxy").get_bool());
}

// Runs a separate agent from its own svc.conf. The file has one valid line, one line whose symbol
// is absent and one line whose library is absent. The agent must still start, log each reason, and
// serve the one handler that loaded.
TEST(AgentServices, AFailedServiceIsReportedWithItsReasonAndTheRestRuns) {
  Temp_Root temp("corvanta-agent-test");
  const std::string& root = temp.path();
  std::string conf = root + "/etc/opt/nexaris/corvanta/agent";
  std::filesystem::create_directories(conf);
  std::ofstream(conf + "/svc.conf")
      << "# test services\n"
         "dynamic CNware_Instance_Handler Service_Object * "
         "libcnware:_make_CNware_Instance_Handler() \"\"\n"
         "dynamic Nope Service_Object * libcnware:_make_Nope() \"\"\n"
         "dynamic Gone Service_Object * libcnware_gone:_make_Gone() \"\"\n";
  {
    // The block ends the agent before temp is destroyed.
    Agent_Process agent(root);
    ASSERT_TRUE(agent.start()) << agent.log();
    std::string log = agent.log();
    EXPECT_NE(log.find("symbol _make_Nope not found"), std::string::npos) << log;
    EXPECT_NE(log.find("library 'libcnware_gone' not found"), std::string::npos) << log;
    Object r = agent.call("instance.probe", Value(Object()));
    // Only the working handler's instance is probed, so the two failed entries add nothing.
    EXPECT_EQ(r.at("result").get_obj().at("instances").get_array().size(), 1u);
  }
}

TEST_F(Agent, CommandLine) {
  // This prefix goes before every command and points the CLI at the shared agent.
  std::string a = "--agent " + agent_->address() + " ";
  // The password arrives on stdin with a trailing newline. The later login check shows the stored
  // password is "cli pass", without the newline.
  auto [rc, out] = run_cli(root_->path(),
                           a + "platform add cli-lab --host 127.0.0.1 --port 9443 --user admin "
                               "--password-stdin",
                           "cli pass\n");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Added platform cli-lab"), std::string::npos) << out;

  std::tie(rc, out) = run_cli(root_->path(), a + "--json platform list");
  EXPECT_EQ(rc, 0) << out;
  Object list = parse(out);
  bool found = false;
  // The list also holds platforms added by other tests, so it is searched rather than compared
  // whole.
  for (auto& p : list.at("platforms").get_array())
    found = found || p.get_obj().at("name").get_str() == "cli-lab";
  EXPECT_TRUE(found) << out;

  // The password the CLI encrypted decrypts with the agent's key.
  setenv("CORVANTA_ROOT", root_->path().c_str(), 1);
  setenv("CORVANTA_AGENT_ADDRESS", agent_->address().c_str(), 1);
  corvanta::Host_Manager::instance()->reset();
  cnware::Login_Info login;
  // The CLI encrypted the password before sending it, and the agent's helper decrypts it back.
  ASSERT_TRUE(cnware::get_login_info("cli-lab", login));
  EXPECT_EQ(login.password.view(), "cli pass");
  corvanta::Host_Manager::instance()->reset();
  unsetenv("CORVANTA_AGENT_ADDRESS");
  unsetenv("CORVANTA_ROOT");

  // Holds the arguments, stdin, the expected exit code and text the output must contain. In this
  // table, exit code 2 marks usage and argument errors, and 1 marks refusals and failed lookups.
  struct Case {
    std::string args, input;
    int rc;
    const char* says;
  } cases[] = {
      {"platform list", "", 0, "cli-lab"},
      {"instances", "", 0, "CNware_Proxy"},
      {"--json instances", "", 0, "\"is_proxy\": true"},
      {"platform add cli-lab --host h --user u --password-stdin", "x\n", 1, "exists already"},
      {"platform add x --host h --user u --password-stdin", "", 1, "password"},
      {"platform add x --user u", "", 2, "--host and --user are required"},
      {"platform add x --host h --user u --port 0", "", 2, "--port"},
      {"platform remove nope", "", 1, "no platform 'nope'"},
      {"login-test nope", "", 1, "no platform named 'nope'"},
      {"ls", "", 2, "Usage: corvanta ls"},
      {"frobnicate", "", 2, "unknown command"},
      {"", "", 2, "Usage"},
      {"platform remove cli-lab", "", 0, "Removed platform cli-lab"},
  };
  for (auto& c : cases) {
    // Empty args send only --agent and an address, with no trailing space and no command, so the
    // CLI prints its usage.
    std::tie(rc, out) = run_cli(
        root_->path(), (c.args.empty() ? "--agent " + agent_->address() : a + c.args), c.input);
    EXPECT_EQ(rc, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  // No agent there: a failure in plain words.
  std::tie(rc, out) =
      run_cli(root_->path(),
              "--agent 127.0.0.1:" + std::to_string(Agent_Process::free_port()) + " platform list");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("cannot reach the agent"), std::string::npos) << out;

  // The token: another agent's, none in the file, no file, a directory.
  ASSERT_TRUE(root_->write("other.token", std::string(64, 'a') + "\n"));
  ASSERT_TRUE(root_->write("bad.token", "not a token\n"));
  struct Token_Case {
    std::string file, says;
  } token_cases[] = {
      {root_->file("other.token"), "refused the token in " + root_->file("other.token")},
      {root_->file("bad.token"), "holds no token"},
      {root_->file("none.token"), "cannot read the agent's token " + root_->file("none.token") +
                                      ": no such file or directory"},
      {root_->path(), "is a directory"},
  };
  for (auto& c : token_cases) {
    std::tie(rc, out) = run_cli(root_->path(), a + "--token-file " + c.file + " platform list");
    EXPECT_EQ(rc, 1) << c.file << ": " << out;
    // rfind with position 0 matches only at the start, so the output must begin with "corvanta: ".
    EXPECT_EQ(out.rfind("corvanta: ", 0), 0u) << c.file << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.file << ": " << out;
  }
  // A user who may not read the token is told to run as the agent's user.
  std::string token_file = agent_->token_path(), prefix;
  // Root can read a 0600 file regardless of mode, so as root the CLI is run under another uid and
  // gid instead. Otherwise, a mode-0 copy of the token already denies the current user.
  if (geteuid() == 0) {
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  } else {
    token_file = root_->file("unreadable.token");
    ASSERT_TRUE(root_->write("unreadable.token", agent_->token().str()));
    ASSERT_EQ(chmod(token_file.c_str(), 0), 0);
    a += "--token-file " + token_file + " ";
  }
  std::tie(rc, out) = run_cli(root_->path(), a + "platform list", "", prefix);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("cannot read the agent's token " + token_file +
                     ": permission denied — run as the agent's user"),
            std::string::npos)
      << out;
}

// Requests without the agent's token, with a wrong one, one of another
// length or another scheme are refused with 401 before any method runs.
TEST_F(Agent, HostileClientsAreRefusedBeforeAnyMethodRuns) {
  const std::string token = agent_->token().str();
  // Agent tokens here are 64 characters. The size check gives a clear failure if start() could not
  // read the token.
  ASSERT_EQ(token.size(), 64u) << agent_->token_error();
  std::string flipped = token;
  // Changing only the last character gives a wrong token of the right length.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string basic;
  ASSERT_TRUE(corvanta::base64_encode("admin:" + token, basic));
  const std::string headers[] = {
      "",                               // none
      "Bearer",                         // a scheme without a token
      "Bearer ",                        //
      "Bearer " + flipped,              // wrong, of the right length
      "Bearer " + token.substr(0, 63),  // a prefix
      "Bearer " + token + "0",          // longer
      "Bearer " + std::string(4096, 'a'),
      "Bearer" + token,               // no space
      "Basic " + basic,               // another scheme
      "Basic " + token,               //
      token,                          // no scheme
      "Bearer " + token + ", Basic",  // more than the token
  };
  int n = 0;
  for (const std::string& h : headers) {
    SCOPED_TRACE("Authorization: " + h.substr(0, 80));
    // Each header gets its own record name. If any request slipped through, the "hostile-" prefix
    // would show up in the list at the end.
    std::string name = "hostile-" + std::to_string(n++);
    Object req{{"jsonrpc", Value("2.0")},
               {"method", Value("platform.add")},
               {"params", Value(platform(name, encrypt("pw")))},
               {"id", Value(1)}};
    const std::string body = json_spirit::write(Value(req));
    // A request, a notification and a batch alike.
    for (const std::string& b :
         {body, body.substr(0, body.rfind(",\"id\"")) + "}", "[" + body + "]"}) {
      auto [status, reply] = agent_->post(b, h);
      // Even a notification or a batch gets a 401 and an error body, and the id of that body is
      // null.
      EXPECT_EQ(status, 401) << b;
      Object r = parse(reply);
      EXPECT_EQ(Agent_Process::error_code(r), -32001) << reply;
      EXPECT_TRUE(r.count("id") && r.at("id").is_null()) << reply;
    }
  }
  // Nothing was added; the scheme's case does not matter to a token holder.
  auto [status, reply] =
      agent_->post(R"({"jsonrpc":"2.0","method":"platform.list","id":1})", "bearer " + token);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply.find("hostile-"), std::string::npos) << reply;
  // The refusal is logged, but neither the real token nor the flipped one appears in the log.
  EXPECT_NE(agent_->log().find("Refused a JSON-RPC request with a wrong token"), std::string::npos);
  EXPECT_EQ(agent_->log().find(token), std::string::npos);
  EXPECT_EQ(agent_->log().find(flipped), std::string::npos);
}

TEST_F(Agent, TheTokenIsPrivateAndKeptAcrossRestarts) {
  const std::string file = agent_->token_path();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = agent_->token().str();
  EXPECT_TRUE(corvanta::is_agent_token(token)) << token;
  // The file holds exactly the token followed by one newline.
  EXPECT_EQ(test_support::read_file(file), token + "\n");

  // A token file others may read is made private again; the token stays.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  agent_->stop();
  ASSERT_TRUE(agent_->start()) << agent_->log();
  EXPECT_EQ(agent_->token().str(), token);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Agent_Process::error_code(agent_->call("platform.list", Value(Object()))), 0);

  // A damaged token file stops a new agent (it is never replaced behind the
  // back of the clients set up with it).
  Temp_Root temp("corvanta-agent-test");
  // A fresh root gets a token file that holds no valid token and a copy of the key, so the token
  // file is what stops this agent.
  ASSERT_TRUE(temp.write("var/opt/nexaris/corvanta/agent/keys/api.token", "0123\n"));
  ASSERT_TRUE(temp.write(
      "var/opt/nexaris/corvanta/agent/keys/agent.key",
      test_support::read_file(root_->file("var/opt/nexaris/corvanta/agent/keys/agent.key"))));
  test_support::Process_Options o;
  o.args = {CORVANTA_AGENT_BIN, "--listen",
            "127.0.0.1:" + std::to_string(Agent_Process::free_port())};
  o.env = {"CORVANTA_ROOT=" + temp.path(),
           std::string("CORVANTA_MODULE_DIR=") + CORVANTA_MODULE_DIR_FOR_TESTS};
  o.err_to_out = true;
  // run_command waits for the process to exit. The agent must exit with 1 rather than start
  // serving.
  auto [rc, out] = test_support::run_command(o, std::chrono::seconds(60));
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("holds no token"), std::string::npos) << out;
  // The damaged file is left exactly as it was.
  EXPECT_EQ(temp.read("var/opt/nexaris/corvanta/agent/keys/api.token"), "0123\n");
}

// The review's attack: read a platform record with "cnware.query", then have
// "cnware.login" decrypt its password and post it to a listener of the
// caller's choosing. Without the token both steps are refused; a token holder
// still reaches the listener (so the attack's path is real).
TEST_F(Agent, ThePasswordPathIsClosedToCallersWithoutTheToken) {
  httplib::Server listener;
  std::mutex m;
  std::vector<std::string> seen;
  // The listener records every POST and answers 500. Access is guarded by the mutex because the
  // handler runs on the server's threads.
  listener.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(req.path + " " + req.body);
    res.status = 500;
  });
  int port = listener.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { listener.listen_after_bind(); });
  // Stops and joins the listener on every exit from the test, including ASSERT returns and
  // GTEST_SKIP. Destroying a std::thread that is still joinable would call std::terminate.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{listener, serving};

  Object p = platform("victim", encrypt("Victim-Secret-1"));
  Object added = agent_->call("platform.add", Value(p));
  ASSERT_EQ(Agent_Process::error_code(added), 0) << Agent_Process::error_message(added);
  const std::string uuid = added.at("result").get_obj().at("uuid").get_str();
  auto request = [](const std::string& method, const Value& params) {
    return json_spirit::write(Value(Object{{"jsonrpc", Value("2.0")},
                                           {"method", Value(method)},
                                           {"params", params},
                                           {"id", Value(1)}}));
  };
  const std::string query =
      request("cnware.query", Value(Object{{"uuid", Value(uuid)}, {"type", Value("host")}}));
  // An empty header value means no Authorization header is sent.
  auto [status, body] = agent_->post(query, "");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(body.find("password"), std::string::npos) << body;

  // The record as a token holder gets it, pointed at the listener.
  Object record = agent_->call("cnware.query", parse(query).at("params"));
  ASSERT_EQ(Agent_Process::error_code(record), 0);
  Object login = record.at("result").get_obj();
  // The login is redirected to the local listener over plain HTTP.
  login.set("host", "127.0.0.1");
  login.set("port", port);
  login.set("ssl", false);
  // Without the token the login is refused, and the listener has seen nothing.
  std::tie(status, body) = agent_->post(request("cnware.login", Value(login)), "");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(Agent_Process::error_code(parse(body)), -32001);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(seen.empty());
  }
  Object r = agent_->call("cnware.login", Value(login));
  // A -32601 reply means the module's login handler is not loaded, so there is no path to check
  // and the test is skipped.
  if (Agent_Process::error_code(r) == -32601) GTEST_SKIP() << "the module is not loaded";
  std::lock_guard<std::mutex> lock(m);
  ASSERT_FALSE(seen.empty()) << Agent_Process::error_message(r);
  // The agent posted the decrypted clear text, so a token holder does reach the listener.
  EXPECT_NE(seen[0].find("Victim-Secret-1"), std::string::npos) << seen[0];
}

TEST_F(Agent, ASecondAgentOnTheSamePortStopsBeforeTouchingAnything) {
  Temp_Root temp("corvanta-agent-test");
  const std::string& other = temp.path();
  test_support::Process_Options o;
  o.args = {CORVANTA_AGENT_BIN, "--listen", agent_->address()};
  o.env = {"CORVANTA_ROOT=" + other};
  o.err_to_out = true;
  // The second agent shares the first one's address but uses another root.
  auto [rc, out] = test_support::run_command(o);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("cannot listen on " + agent_->address()), std::string::npos) << out;
  // It stops before creating its key directory, so nothing is written under the other root.
  EXPECT_FALSE(std::filesystem::exists(other + "/var/opt/nexaris/corvanta/agent/keys"));
  // The first agent still answers every request.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(Agent_Process::error_code(agent_->call("platform.list", Value(Object()))), 0);
}

namespace {

// The module's requests to the host's own service, over HTTP to the agent.
TEST_F(Agent, HostRequestsTellResultsErrorsAndUnreachableAgentsApart) {
  setenv("CORVANTA_ROOT", root_->path().c_str(), 1);
  setenv("CORVANTA_AGENT_ADDRESS", agent_->address().c_str(), 1);
  Value result;
  int kind = 0;
  // A successful call returns true, and kind reads 3.
  EXPECT_TRUE(corvanta::global_json_rpc("platform.list", Value(Object()), -1, result, &kind, -1));
  EXPECT_EQ(kind, 3);
  EXPECT_TRUE(result.get_obj().count("platforms"));
  {
    corvanta::Log_Capture logs;
    Value clear_text(platform("x", "topsecret"));
    // An error reply returns false, kind reads 4, and result holds the error object. The failure
    // is logged once, with its code but without the clear-text password.
    EXPECT_FALSE(corvanta::global_json_rpc("platform.add", clear_text, -1, result, &kind, 7));
    EXPECT_EQ(kind, 4);
    EXPECT_EQ(result.get_obj().at("code").get_int(), -32602);
    EXPECT_EQ(logs.count("JSON-RPC platform.add failed: -32602"), 1u) << logs.all();
    EXPECT_FALSE(logs.contains("topsecret")) << logs.all();
  }
  {
    std::string nobody = "127.0.0.1:" + std::to_string(test_support::free_port());
    setenv("CORVANTA_AGENT_ADDRESS", nobody.c_str(), 1);
    corvanta::Log_Capture logs;
    kind = 0;
    // result is preset so the check can show that a failed call clears it.
    result = Value("stale");
    EXPECT_FALSE(
        corvanta::global_json_rpc("platform.list", Value(Object()), 5000, result, &kind, -1));
    // When nothing answers, kind stays 0 and result becomes null.
    EXPECT_EQ(kind, 0);
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(logs.count("Failed to call JSON-RPC platform.list on " + nobody), 1u) << logs.all();
  }
  {
    // Without the agent's token (another root) nothing is sent.
    setenv("CORVANTA_AGENT_ADDRESS", agent_->address().c_str(), 1);
    // The other root has no token file, so the call fails before any request is sent, and the log
    // names the token path under that root.
    Temp_Root other("corvanta-agent-test");
    setenv("CORVANTA_ROOT", other.path().c_str(), 1);
    corvanta::Log_Capture logs;
    EXPECT_FALSE(
        corvanta::global_json_rpc("platform.list", Value(Object()), -1, result, &kind, -1));
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(logs.count("cannot read the agent's token " + other.path()), 1u) << logs.all();
  }
  // Both variables are removed so no other test inherits them.
  unsetenv("CORVANTA_ROOT");
  unsetenv("CORVANTA_AGENT_ADDRESS");
}

}  // namespace
