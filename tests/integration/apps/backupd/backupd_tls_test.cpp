// HTTPS to the backup storage service: a real corvanta-backupd serving with a
// certificate of a private CA made at test time, and the storage clients (the
// JSON client and Client_IO_Ex object streams) under the trust rules: CA file
// given, CORVANTA_TLS_CA_FILE, CORVANTA_TLS_CA_DIR/<host>.pem, system store
// only, a certificate for another name, verification off. Also: retries of an
// unreachable service end within the retry time, and the access key never
// reaches a log.
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/support/test_pki.h"
#include "tests/unit/host/storage/image_cases.h"

#include "host/log_capture.h"
#include "host/storage/catalog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

using namespace corvanta;
using namespace storage_test;
using test_support::Test_PKI;
namespace js = json_spirit;

namespace {

constexpr uint64_t MiB = 1 << 20;

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void clear_tls_environment() {
  unsetenv("CORVANTA_TLS_CA_FILE");
  unsetenv("CORVANTA_TLS_CA_DIR");
  unsetenv("CORVANTA_TLS_VERIFY");
}

class Backupd_Tls_Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Test_PKI();
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(pki_->issue("server", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(pki_->issue("elsewhere", "DNS:backupd.elsewhere.example"));
    // CA directories: one with a file for this host, one with a file for another.
    ca_dir_ = pki_->dir() + "/ca-dir";
    other_ca_dir_ = pki_->dir() + "/other-ca-dir";
    ::mkdir(ca_dir_.c_str(), 0700);
    ::mkdir(other_ca_dir_.c_str(), 0700);
    std::ofstream(ca_dir_ + "/127.0.0.1.pem") << read_file(pki_->ca());
    std::ofstream(other_ca_dir_ + "/localhost.pem") << read_file(pki_->ca());

    svc_ = new Backupd_Process();
    svc_->ca_file = pki_->ca();
    ASSERT_TRUE(svc_->start({"--tls-cert", pki_->cert("server"), "--tls-key", pki_->key("server")}))
        << "corvanta-backupd did not start with HTTPS";
    pool_ = svc_->create_pool("tls-pool", false);
    ASSERT_EQ(pool_.url, svc_->base_url + "/d2/pools/v1/" + pool_.uuid);
    ASSERT_EQ(pool_.url.compare(0, 8, "https://"), 0) << pool_.url;

    // The same CA, a certificate for another name.
    elsewhere_ = new Backupd_Process();
    ASSERT_TRUE(elsewhere_->start(
        {"--tls-cert", pki_->cert("elsewhere"), "--tls-key", pki_->key("elsewhere")}));
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete elsewhere_;
    delete pki_;
    svc_ = elsewhere_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override { clear_tls_environment(); }
  void TearDown() override { clear_tls_environment(); }

  static Test_PKI* pki_;
  static Backupd_Process *svc_, *elsewhere_;
  static Pool_Info pool_;
  static std::string ca_dir_, other_ca_dir_;
};
Test_PKI* Backupd_Tls_Test::pki_ = nullptr;
Backupd_Process* Backupd_Tls_Test::svc_ = nullptr;
Backupd_Process* Backupd_Tls_Test::elsewhere_ = nullptr;
Pool_Info Backupd_Tls_Test::pool_;
std::string Backupd_Tls_Test::ca_dir_, Backupd_Tls_Test::other_ca_dir_;

TEST_F(Backupd_Tls_Test, StorageClientsVerifyTheServiceByDefault) {
  enum Trust { CA_GIVEN, CA_FILE_ENV, CA_DIR_ENV, OTHER_HOST_CA_DIR_ENV, SYSTEM_ONLY, VERIFY_OFF };
  struct Case {
    const char* what;
    Trust trust;
    bool elsewhere;     // the server's certificate names another host
    const char* error;  // what the failure says; null = accepted
  } cases[] = {
      {"CA file given", CA_GIVEN, false, nullptr},
      {"CA file from CORVANTA_TLS_CA_FILE", CA_FILE_ENV, false, nullptr},
      {"CA file for this host in CORVANTA_TLS_CA_DIR", CA_DIR_ENV, false, nullptr},
      {"CA directory without a file for this host", OTHER_HOST_CA_DIR_ENV, false,
       "unable to get local issuer certificate"},
      {"unknown CA, system store only", SYSTEM_ONLY, false,
       "unable to get local issuer certificate"},
      {"certificate for another name", CA_GIVEN, true, "target host name '127.0.0.1'"},
      {"verification off", VERIFY_OFF, false, nullptr},
  };
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_tls_environment();
    if (c.trust == CA_FILE_ENV) setenv("CORVANTA_TLS_CA_FILE", pki_->ca().c_str(), 1);
    if (c.trust == CA_DIR_ENV) setenv("CORVANTA_TLS_CA_DIR", ca_dir_.c_str(), 1);
    if (c.trust == OTHER_HOST_CA_DIR_ENV) setenv("CORVANTA_TLS_CA_DIR", other_ca_dir_.c_str(), 1);
    if (c.trust == VERIFY_OFF) setenv("CORVANTA_TLS_VERIFY", "0", 1);
    const std::string ca = c.trust == CA_GIVEN ? pki_->ca() : "";
    Backupd_Process& svc = c.elsewhere ? *elsewhere_ : *svc_;
    Log_Capture logs;

    // The JSON client. TLS failures are not retried, whatever the retry time.
    Upstream_JSON_RESTful_Client json;
    ASSERT_TRUE(json.reset_url(svc.base_url));
    json.set_access_key(js::Secure_String(svc.key));
    json.ca_file(ca);
    json.set_max_retry_seconds(30);
    js::Value answer;
    bool ok = json.get("/d2/pools/v1", js::Object(), &answer);
    EXPECT_EQ(ok, c.error == nullptr) << json.error();
    if (c.error) {
      EXPECT_NE(json.error().find(c.error), std::string::npos) << json.error();
      EXPECT_EQ(json.error().rfind("GET /d2/pools/v1: ", 0), 0u) << json.error();
      EXPECT_FALSE(logs.contains("trying again")) << logs.all();
    }

    // Object streams: write, then read back.
    Client_IO_Ex io;
    Client_IO_Base::Options opts = svc.options();
    opts.ca_file = ca;
    std::string url = c.elsewhere ? svc.base_url + "/d2/pools/v1/" + pool_.uuid
                                  : pool_.url + "/host-" + std::to_string(c.trust);
    ok = io.connect(url, opts);
    EXPECT_EQ(ok, c.error == nullptr) << io.error();
    if (c.error) {
      EXPECT_NE(io.error().find(c.error), std::string::npos) << io.error();
    } else {
      ASSERT_TRUE(io.open("disk_0.img", Client_IO_Base::MODE_WRITE)) << io.error();
      ASSERT_TRUE(io.write(data.data(), data.size())) << io.error();
      ASSERT_TRUE(io.close()) << io.error();
      EXPECT_EQ(io.storage_size(), data.size());
      ASSERT_TRUE(io.open("disk_0.img", Client_IO_Base::MODE_READ)) << io.error();
      std::string back(data.size() + 1, '\0');
      size_t got = 0;
      for (int64_t n; (n = io.read(&back[got], back.size() - got)) > 0;)
        got += static_cast<size_t>(n);
      EXPECT_EQ(got, data.size()) << io.error();
      EXPECT_TRUE(back.compare(0, got, data) == 0);
      EXPECT_TRUE(io.close());
    }

    // Skipping verification is never silent; the key is never logged.
    EXPECT_EQ(logs.contains("verification is off", LM_WARNING), c.trust == VERIFY_OFF)
        << logs.all();
    EXPECT_FALSE(logs.contains(svc.key)) << logs.all();
  }
}

// Bodies of many TLS records, read one after another: an image whose 1 MiB
// records straddle the reader's buffers, a whole object, one left after a
// few MiB, then the whole object again.
TEST_F(Backupd_Tls_Test, LargeObjectsStreamOverHttps) {
  Client_IO_Base::Options opts = svc_->options();
  opts.ca_file = pki_->ca();
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool_.url + "/large", opts)) << io.error();
  auto disk = make_disk(20 * MiB + 4096, HALF_ZERO, 3);
  std::vector<Extent> extents = {{0, 9 * MiB + 5}, {10 * MiB, 10 * MiB + 4091}};
  ASSERT_TRUE(write_image(io, "img", disk, extents, 4096, 8 * MiB)) << io.error();
  Read_Result r = read_image(io, "img", disk.size(), 4 * MiB);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.disk == expected_disk(disk, extents));

  std::string data(13 * MiB + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 13));
  ASSERT_TRUE(io.open("obj", Client_IO_Base::MODE_WRITE)) << io.error();
  ASSERT_TRUE(io.write(data.data(), data.size())) << io.error();
  ASSERT_TRUE(io.close()) << io.error();
  for (uint64_t stop_after : {uint64_t(0), 3 * MiB, uint64_t(0)}) {
    SCOPED_TRACE(stop_after);
    ASSERT_TRUE(io.open("obj", Client_IO_Base::MODE_READ)) << io.error();
    std::string back(data.size() + 1, '\0');
    size_t got = 0;
    uint64_t want = stop_after ? stop_after : back.size();
    for (int64_t n; got < want && (n = io.read(&back[got], want - got)) > 0;)
      got += static_cast<size_t>(n);
    EXPECT_EQ(got, stop_after ? stop_after : data.size()) << io.error();
    EXPECT_TRUE(back.compare(0, got, data, 0, got) == 0);
    EXPECT_TRUE(io.close());
  }
}

TEST_F(Backupd_Tls_Test, AdminCommandsTakeAnHttpsUrlAndACaFile) {
  std::string out, err;
  // Runs corvanta-backupd with the arguments, then the service's url and key
  // (and the CA file when trusted); input goes to its standard input.
  auto run = [&](std::vector<std::string> args, bool trusted, const std::string& url,
                 const std::string& input = "") {
    args.insert(args.begin(), BACKUPD_BIN);
    for (const std::string& a :
         {std::string("--url"), url, std::string("--access-key-file"), svc_->key_file})
      args.push_back(a);
    if (trusted) {
      args.push_back("--ca-file");
      args.push_back(pki_->ca());
    }
    std::string err_file = svc_->dir + "/admin.err";
    ::unlink(err_file.c_str());
    Child k = spawn(args, true, true, err_file);
    (void)!::write(k.stdin_fd, input.data(), input.size());
    ::close(k.stdin_fd);
    out.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(k.stdout_fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    ::close(k.stdout_fd);
    int rc = wait_exit(k.pid);
    err = read_file(err_file);
    return rc;
  };
  const std::string& url = svc_->base_url;
  // Without a trusted CA the command fails and says why.
  EXPECT_EQ(run({"pool-list"}, false, url), 1);
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  EXPECT_EQ(err.find(svc_->key), std::string::npos) << err;

  EXPECT_EQ(run({"pool-list", "--json"}, true, url), 0) << err;
  EXPECT_NE(out.find(pool_.url), std::string::npos) << out;
  // Objects through the pool's https url.
  EXPECT_EQ(run({"put", pool_.url, "admin/obj"}, true, url, "over tls"), 0) << err;
  EXPECT_EQ(run({"get", pool_.url, "admin/obj"}, true, url), 0) << err;
  EXPECT_EQ(out, "over tls");
  // The environment serves as well as the option.
  setenv("CORVANTA_TLS_CA_FILE", pki_->ca().c_str(), 1);
  EXPECT_EQ(run({"pool-list"}, false, url), 0) << err;
  // A url that is not http(s)://HOST:PORT is a usage error.
  EXPECT_EQ(run({"pool-list"}, false, "ftp://127.0.0.1:1"), 2);
  EXPECT_NE(err.find("scheme"), std::string::npos) << err;
}

TEST_F(Backupd_Tls_Test, ServeRefusesAnUnusableCertificate) {
  Backupd_Process bad;
  // A key that does not belong to the certificate: the service does not start.
  EXPECT_FALSE(
      bad.start({"--tls-cert", pki_->cert("server"), "--tls-key", pki_->key("elsewhere")}));
  EXPECT_NE(read_file(bad.dir + "/backupd.log").find("TLS certificate"), std::string::npos)
      << read_file(bad.dir + "/backupd.log");
}

// A port on which nothing listens.
uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(Backupd_Tls_Test, RetriesOfAnUnreachableServiceEndWithinTheRetryTimeWithoutTheKey) {
  const std::string KEY = "unreachable-access-key-4711";
  const int RETRY_S = 2;
  uint16_t port = closed_port();
  Log_Capture logs;
  auto start = std::chrono::steady_clock::now();
  RESTful_Catalog_Operator catalog("127.0.0.1", port, true, js::Secure_String(KEY), -1, RETRY_S);
  js::Array rows;
  EXPECT_FALSE(catalog.get_view("cnware", "catalogs", js::Object(), rows));
  double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(spent, RETRY_S - 0.1);
  EXPECT_LT(spent, RETRY_S + 1.5);
  EXPECT_NE(catalog.error().find("Couldn't connect"), std::string::npos) << catalog.error();
  EXPECT_TRUE(logs.contains("trying again for up to 2 s")) << logs.all();
  EXPECT_EQ(logs.count("Failed to send POST /d2/catalog/v1/cnware/views/catalogs"), 1u)
      << logs.all();

  // The same key against the running service, wrong (401) and right.
  Upstream_JSON_RESTful_Client wrong;
  ASSERT_TRUE(wrong.reset_url(svc_->base_url));
  wrong.ca_file(pki_->ca());
  wrong.set_access_key(js::Secure_String(KEY));
  long status = 0;
  EXPECT_FALSE(wrong.get("/d2/pools/v1", js::Object(), nullptr, &status));
  EXPECT_EQ(status, 401);
  EXPECT_TRUE(svc_->client()->get("/d2/pools/v1", js::Object(), nullptr));
  for (const std::string& key : {KEY, svc_->key}) {
    EXPECT_FALSE(logs.contains(key)) << logs.all();
    EXPECT_EQ(read_file(svc_->dir + "/backupd.log").find(key), std::string::npos);
  }
}

}  // namespace
