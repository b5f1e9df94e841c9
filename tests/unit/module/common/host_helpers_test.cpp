// Storage records, platform records fetched from the host, DMI detection and
// servant preparation.
#include "host/framework/global_json_rpc.h"
#include "host/framework/host_manager.h"
#include "host/framework/json_rpc.h"
#include "host/framework/rsa.h"
#include "host/log_capture.h"
#include "json/read_write.h"
#include "module/common/stor_info.h"
#include "module/common/utils.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>

using corvanta::Log_Capture;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// A parse failure is reported as a test failure that shows the offending text.
Object parse(const std::string& text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.get_obj();
}

// Every test copies this full storage record and then erases or replaces single keys.
const char* STORAGE =
    R"({"id": 3, "storage_uuid": "st-1", "name": "ceph", "type": "RBD", "host_uuid": "p-1",
        "username": "admin", "password": "k3y", "extended_attrs": {"mon_host": "127.0.0.1"}})";

}  // namespace

// The dump writes all eight keys with the password as a secure string. Loading accepts that form
// too, so the record round-trips.
TEST(StorInfo, LoadsAndDumpsEveryKey) {
  cnware::Stor_Info s;
  ASSERT_TRUE(s << parse(STORAGE));
  EXPECT_EQ(s.id, 3);
  EXPECT_EQ(s.uuid, "st-1");
  EXPECT_EQ(s.password.view(), "k3y");
  Object out;
  s >> out;
  EXPECT_EQ(out.size(), 8u);
  EXPECT_EQ(out.at("password").type(), json_spirit::secure_str_type);
  EXPECT_EQ(out.at("storage_uuid").get_str(), "st-1");
  EXPECT_EQ(out.at("extended_attrs").get_obj().at("mon_host").get_str(), "127.0.0.1");
  cnware::Stor_Info back;
  ASSERT_TRUE(back << out);  // a secure string password loads too
  EXPECT_EQ(back.password, s.password);
}

// Each case starts from the full record, changes one key and expects an error-level log. Missing
// or mistyped ordinary keys give the generic parse message. A bad password is reported by the
// secret loader with the value's type number instead.
TEST(StorInfo, RefusesWhatIsMissingOrOfAnotherKind) {
  struct Case {
    const char* what;
    std::string erase, set_key;
    Value set_value;
    const char* message;
  } cases[] = {
      {"no storage_uuid", "storage_uuid", "", Value(), "Failed to parse stor info: "},
      {"no extended_attrs", "extended_attrs", "", Value(), "Failed to parse stor info: "},
      {"name a number", "", "name", Value(5), "Failed to parse stor info: "},
      {"password a number", "", "password", Value(12), "Invalid secret value type: 5.\n"},
      {"password an object", "", "password", Value(Object()), "Invalid secret value type: 0.\n"},
  };
  for (auto& c : cases) {
    Object o = parse(STORAGE);
    if (!c.erase.empty()) o.erase(c.erase);
    if (!c.set_key.empty()) o.set(c.set_key, c.set_value);
    Log_Capture logs;
    cnware::Stor_Info s;
    EXPECT_FALSE(s << o) << c.what;
    EXPECT_TRUE(logs.contains(c.message, LM_ERROR)) << c.what << ": " << logs.all();
  }
  // Optional keys may be absent.
  Object o = parse(STORAGE);
  o.erase("id");
  o.erase("password");
  cnware::Stor_Info s;
  ASSERT_TRUE(s << o);
  EXPECT_TRUE(s.password.empty());
}

// The flag is set true only when the DMI product name begins with the expected words in the
// expected case. A trailing newline or version is allowed, but a leading word or a change of case
// is not. Each case starts the flag opposite to the expected result, so a pass proves the flag was
// written.
TEST(DMI, DetectsACNwareMachineByItsProductName) {
  Test_Root root;
  struct Case {
    const char* name;
    bool is_vm;
  } cases[] = {
      {"Winhong CNwareKv 9.3\n", true},
      {"Winhong CNwareKv", true},
      {"KVM Winhong CNwareKv\n", false},
      {"winhong cnwarekv 9\n", false},
      {"", false},
  };
  for (auto& c : cases) {
    root.write("/sys/class/dmi/id/product_name", c.name);
    bool flag = !c.is_vm;
    ASSERT_TRUE(cnware::is_agent_vm(flag)) << c.name;
    EXPECT_EQ(flag, c.is_vm) << c.name;
  }
  // Without the file the call fails and logs the file name.
  std::filesystem::remove(root.path() + "/sys/class/dmi/id/product_name");
  bool flag = true;
  Log_Capture logs;
  EXPECT_FALSE(cnware::is_agent_vm(flag));
  EXPECT_TRUE(logs.contains("product_name"));
}

// Only the first line of the file is kept, and it is lowercased when the second argument is true.
// Without the file the call fails.
TEST(DMI, ReadsTheProductUuid) {
  Test_Root root;
  root.write("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-ABCD\nrest\n");
  std::string id;
  ASSERT_TRUE(cnware::get_product_uuid(id, false));
  EXPECT_EQ(id, "4C4C4544-0042-ABCD");
  ASSERT_TRUE(cnware::get_product_uuid(id, true));
  EXPECT_EQ(id, "4c4c4544-0042-abcd");
  std::filesystem::remove(root.path() + "/sys/class/dmi/id/product_uuid");
  EXPECT_FALSE(cnware::get_product_uuid(id, true));
}

// The platform records as the host serves them. The agent itself is tested
// end to end in tests/integration/apps/agent; these replies include ones the
// agent never sends (a reply without "rows", a numeric password).
class Host_Records : public ::testing::Test {
 protected:
  // Each test gets a fresh host manager with a 2048-bit RSA key. Reply passwords are encrypted
  // with its public key so the code under test can decrypt them. The installed dispatcher answers
  // every JSON-RPC call with reply_ and keeps the request's params for the checks.
  void SetUp() override {
    corvanta::Host_Manager::instance()->reset();
    ASSERT_TRUE(corvanta::Host_Manager::instance()->ensure_rsa_key(2048));
    ASSERT_TRUE(corvanta::Host_Manager::instance()->rsa_pubkey(pub_));
    corvanta::set_global_json_rpc_dispatcher([this](const Object& request) {
      last_params_ = request.at("params").get_obj();
      return reply_;
    });
  }
  // Removing the dispatcher and resetting the manager keep one test's key and replies out of the
  // next.
  void TearDown() override {
    corvanta::set_global_json_rpc_dispatcher(nullptr);
    corvanta::Host_Manager::instance()->reset();
  }
  // Encrypts with the manager's public key and base64-encodes the result, the form the password
  // fields arrive in.
  std::string encrypt(const std::string& plain) {
    std::string c;
    EXPECT_TRUE(corvanta::rsa_encrypt_base64(pub_, plain, c));
    return c;
  }
  // Wraps a result in a JSON-RPC 2.0 success reply with the id fixed at 1.
  void answer(const Value& result) {
    reply_ = Object();
    reply_.set("jsonrpc", "2.0");
    reply_.set("id", 1);
    reply_.set("result", result);
  }
  // The shared storage record, with its password replaced by the given text, encrypted or not.
  Object storage(const std::string& password_cipher) {
    Object s = parse(STORAGE);
    s.set("password", password_cipher);
    return s;
  }

  Test_Root root_;
  std::string pub_;
  Object reply_, last_params_;
};

// get_login_info asks for the host record by uuid and decrypts its password before loading.
TEST_F(Host_Records, LoginInfoArrivesDecrypted) {
  Object rec = parse(R"({"uuid": "p-1", "host": "10.0.0.5", "port": 443, "ssl": true,
                         "username": "admin"})");
  rec.set("password", encrypt("Pa55 word"));
  answer(Value(rec));
  cnware::Login_Info login;
  ASSERT_TRUE(cnware::get_login_info("p-1", login));
  EXPECT_EQ(login.password.view(), "Pa55 word");
  EXPECT_EQ(login.host, "10.0.0.5");
  EXPECT_EQ(last_params_.at("uuid").get_str(), "p-1");
  EXPECT_EQ(last_params_.at("type").get_str(), "host");
}

// Unlike a plain Login_Info load, an absent password fails here because decryption refuses it.
// Unencrypted password text also fails decryption. A record without host fails the later load, and
// a non-object result is refused before anything is read.
TEST_F(Host_Records, LoginInfoFailures) {
  Object good = parse(R"({"host": "h", "port": 443, "ssl": true, "username": "u"})");
  Object empty_pw = good, plain_pw = good, no_host = good;
  plain_pw.set("password", "not-encrypted");
  no_host.erase("host");
  no_host.set("password", encrypt("x"));
  struct Case {
    const char* what;
    Value result;
    const char* message;
  } cases[] = {
      {"empty password", Value(empty_pw), "Failed to decrypt secret: the password is empty"},
      {"password not encrypted for the agent", Value(plain_pw), "Failed to decrypt secret: "},
      {"record without host", Value(no_host), "Failed to load CNWare login info.\n"},
      {"result not an object", Value(json_spirit::Array()), "result is not object!"},
  };
  for (auto& c : cases) {
    answer(c.result);
    Log_Capture logs;
    cnware::Login_Info login;
    EXPECT_FALSE(cnware::get_login_info("p-1", login)) << c.what;
    EXPECT_TRUE(logs.contains(c.message)) << c.what;
  }
  // An error reply from the host fails the call.
  reply_ =
      corvanta::json_rpc_error_object(-32602, Value(1), "Invalid params: no platform", nullptr);
  cnware::Login_Info login;
  EXPECT_FALSE(cnware::get_login_info("p-1", login));
}

// Rows are appended after the entries already in the list, and a row that is not an object is
// skipped. An empty password stays empty and is not decrypted. The request names both the record
// type and the storage type.
TEST_F(Host_Records, StorageInfosOfAType) {
  Object with_key = storage(encrypt("AQBkey=="));
  Object no_key = storage("");
  no_key.set("storage_uuid", "st-2");
  Object rows;
  rows.set("rows", json_spirit::Array{Value(with_key), Value("skipped"), Value(no_key)});
  answer(Value(rows));
  std::vector<cnware::Stor_Info> list(1);  // existing entries stay
  ASSERT_TRUE(cnware::get_stor_infos("p-1", "RBD", list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].password.view(), "AQBkey==");
  EXPECT_EQ(list[2].uuid, "st-2");
  EXPECT_TRUE(list[2].password.empty());
  EXPECT_EQ(last_params_.at("type").get_str(), "storage");
  EXPECT_EQ(last_params_.at("storage_type").get_str(), "RBD");

  Object empty;
  empty.set("rows", json_spirit::Array());
  answer(Value(empty));
  // An empty rows array succeeds and adds nothing.
  list.clear();
  EXPECT_TRUE(cnware::get_stor_infos("p-1", "RBD", list));
  EXPECT_TRUE(list.empty());
}

// A failure partway through keeps the records loaded before it. In the last two cases the first
// row, which has a good encrypted key, stays in the list. A reply without rows fails before
// loading any record.
TEST_F(Host_Records, StorageInfoFailuresKeepWhatLoadedBefore) {
  Object numeric = storage("");
  numeric.set("password", 7);
  // This password does not decrypt with the fixture's key.
  Object undecryptable = storage("bm90IGEgY2lwaGVy");
  struct Case {
    const char* what;
    Value result;
    size_t kept;
    const char* message;
  } cases[] = {
      {"no rows", Value(Object()), 0, "Failed to get storage infos, details: "},
      {"numeric password", Value(), 1, "Invalid secret value type: 5.\n"},
      {"undecryptable key", Value(), 1, "failed to load CNware storage infos"},
  };
  // These results are filled in after the array because encrypt needs the key made in SetUp.
  cases[1].result =
      Value(Object{{"rows", json_spirit::Array{Value(storage(encrypt("k"))), Value(numeric)}}});
  cases[2].result = Value(
      Object{{"rows", json_spirit::Array{Value(storage(encrypt("k"))), Value(undecryptable)}}});
  for (auto& c : cases) {
    answer(c.result);
    Log_Capture logs;
    std::vector<cnware::Stor_Info> list;
    EXPECT_FALSE(cnware::get_stor_infos("p-1", "RBD", list)) << c.what;
    EXPECT_EQ(list.size(), c.kept) << c.what;
    EXPECT_TRUE(logs.contains(c.message, LM_ERROR)) << c.what << ": " << logs.all();
  }
}

// init_servant sets the servant's name and a config path under the test root. It prepends the
// given library directory to the inherited LD_LIBRARY_PATH in the servant's environment. The
// callback becomes the log message callback, so calling that callback reaches the lambda.
TEST(InitServant, PreparesTheServantAndItsLibraryPath) {
  Test_Root root;
  setenv("LD_LIBRARY_PATH", "/usr/lib/x", 1);
  int called = 0;
  corvanta::Servant servant;
  ASSERT_TRUE(cnware::init_servant(servant, "vm-1_web", "/opt/ceph/17/lib",
                                   [&](int, const std::string&) { ++called; }));
  EXPECT_EQ(servant.starter(), "starter");
  EXPECT_EQ(servant.name(), "vm-1_web");
  EXPECT_EQ(servant.conf(),
            root.path() + "/etc/opt/nexaris/corvanta/agent/servant/cnware/svc.conf");
  EXPECT_EQ(servant.get_process_options().env.at("LD_LIBRARY_PATH"), "/opt/ceph/17/lib:/usr/lib/x");
  ASSERT_TRUE(servant.log_msg_callback());
  servant.log_msg_callback()(LM_INFO, "x");
  EXPECT_EQ(called, 1);

  // No library directory: the environment is left alone.
  corvanta::Servant plain;
  ASSERT_TRUE(cnware::init_servant(plain, "vm-2", "", nullptr));
  EXPECT_TRUE(plain.get_process_options().env.empty());
}
