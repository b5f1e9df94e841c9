// Attacks on corvanta-backupd's HTTP face by hostile local clients: slow and
// idle connections, requests without the access key, bodies over the
// limits, connection bursts; and the object names, sizes and paths that its
// PUT path once failed on. A real service is started for each test.
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/integration/host/http/raw_http.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace hostile;
namespace fs = std::filesystem;

class Backupd_Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.start()) << test_support::read_file(svc_.dir + "/backupd.log");
    pool_ = svc_.create_pool("hostile", false).uuid;
    ASSERT_FALSE(pool_.empty());
  }

  std::string key_header() const { return "X-Access-Key: " + svc_.key; }
  std::string object(const std::string& path) const {
    return "/d2/pools/v1/" + pool_ + "/objects/" + path;
  }
  // The normal request of the attacks: the pool's record, with the key.
  int get_pool() const {
    return one_request(svc_.port, request("GET", "/d2/pools/v1/" + pool_, {key_header()}));
  }
  // Entries below the pool's directory.
  std::vector<std::string> pool_entries() const {
    std::vector<std::string> out;
    std::error_code ec;  // entries may go while they are listed
    for (fs::recursive_directory_iterator it(svc_.pool_dir(pool_), ec), end; !ec && it != end;
         it.increment(ec))
      out.push_back(it->path().string());
    return out;
  }

  storage_test::Backupd_Process svc_;
  std::string pool_;
};

// 64 slow clients of each kind do not stop the service: a head sent byte by
// byte (no key needed), an object or JSON body at a byte a second, or
// nothing at all.
TEST_F(Backupd_Hostile, SlowClientsDoNotStopTheService) {
  struct Row {
    const char* name;
    Slow kind;
    std::string head;
  };
  std::string big_put = "PUT " + object("slow/obj") + " HTTP/1.1\r\n" + key_header() +
                        "\r\nContent-Length: 100000000\r\n\r\n";
  std::string big_alert =
      "POST /d2/alerts/v1 HTTP/1.1\r\n" + key_header() + "\r\nContent-Length: 1000\r\n\r\n";
  const Row rows[] = {
      {"heads byte by byte, no key", Slow::HEAD_BYTES, long_head("GET", "/d2/pools/v1")},
      {"object bodies at a byte a second", Slow::BODY_BYTES, big_put},
      {"JSON bodies at a byte a second", Slow::BODY_BYTES, big_alert},
      {"idle connections", Slow::IDLE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Slow_Clients attack(svc_.port, row.kind, row.head);
    expect_answered([this] { return get_pool(); });
  }
}

// A request without the key is refused right after its head: the body it
// announces is never waited for, and the connection is closed.
TEST_F(Backupd_Hostile, KeylessRequestIsRefusedAfterItsHead) {
  Raw_Conn c(svc_.port);
  ASSERT_TRUE(c.send("PUT " + object("nokey") + " HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
  std::string body;
  EXPECT_EQ(c.read_answer(2s, &body), 401);
  EXPECT_NE(body.find("access key required"), std::string::npos) << body;
  EXPECT_TRUE(c.closed_by_peer(5s));
  EXPECT_TRUE(pool_entries().empty());
}

// JSON bodies over the limit are refused with 413, declared or chunked,
// nothing is stored, and the service's memory stays bounded.
TEST_F(Backupd_Hostile, OversizedBodiesAreRefusedWithBoundedMemory) {
  uint64_t before = memory_kib(svc_.pid(), "VmRSS");
  std::string head = "POST /d2/alerts/v1 HTTP/1.1\r\n" + key_header();
  {
    SCOPED_TRACE("declared");
    Raw_Conn c(svc_.port);
    ASSERT_TRUE(c.send(head + "\r\nContent-Length: 100000000\r\n\r\n"));
    EXPECT_EQ(c.read_answer(2s), 413);
  }
  {
    SCOPED_TRACE("chunked");
    Raw_Conn c(svc_.port);
    EXPECT_EQ(send_chunked_until_answered(c, head + "\r\nTransfer-Encoding: chunked\r\n\r\n", 100),
              413);
  }
  uint64_t peak = memory_kib(svc_.pid(), "VmHWM");
  EXPECT_LT(peak, before + 48 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
  std::string alerts;
  EXPECT_EQ(one_request(svc_.port, request("GET", "/d2/alerts/v1", {key_header()}), &alerts), 200);
  EXPECT_EQ(alerts, R"({"rows":[]})");
}

// 200 clients connecting at once are all served.
TEST_F(Backupd_Hostile, ConnectionBurstIsServed) {
  EXPECT_EQ(burst(svc_.port, request("GET", "/d2/pools/v1/" + pool_, {key_header()}), 200), 200);
}

// What the PUT path once failed on: a 255-byte name (the longest a file
// system takes) round-trips, and so does an object of more than 64 MiB.
TEST_F(Backupd_Hostile, LongNamesAndLargeObjectsRoundTrip) {
  struct Row {
    const char* name;
    std::string path;
    std::string data;
  };
  std::string large(80 << 20, '\0');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i / 4096);
  const Row rows[] = {
      {"255-byte name", "names/" + std::string(255, 'n'), "short body"},
      {"80 MiB object", "large/object", large},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer;
    EXPECT_EQ(
        one_request(svc_.port, request("PUT", object(row.path), {key_header()}, row.data), &answer),
        201)
        << answer;
    EXPECT_EQ(answer, R"({"size":)" + std::to_string(row.data.size()) + "}");
    std::string back;
    EXPECT_EQ(one_request(svc_.port, request("GET", object(row.path), {key_header()}), &back), 200);
    EXPECT_TRUE(back == row.data) << back.size() << " bytes back";
  }
}

// A PUT that fails leaves nothing behind: neither its temporary nor the
// directories it made, whether the path is too long for the file system or
// the client goes away in the middle of the body.
TEST_F(Backupd_Hostile, FailedPutLeavesNoDirectories) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "component-" + std::to_string(i) + "/";
  {
    SCOPED_TRACE("path too long");
    std::string answer;
    EXPECT_EQ(one_request(svc_.port, request("PUT", object(deep + "obj"), {key_header()}, "data"),
                          &answer),
              400)
        << answer;
    EXPECT_TRUE(pool_entries().empty());
  }
  {
    SCOPED_TRACE("client gone mid-body");
    {
      Raw_Conn c(svc_.port);
      ASSERT_TRUE(c.send("PUT " + object("a/b/c/d/obj") + " HTTP/1.1\r\n" + key_header() +
                         "\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'x')));
      // The upload is under way before the client goes.
      for (int i = 0; i < 200 && pool_entries().size() < 5; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(pool_entries().size(), 5u);  // a, a/b, a/b/c, a/b/c/d and the temporary
    }
    bool empty = false;
    for (int i = 0; i < 500 && !empty; ++i) {
      empty = pool_entries().empty();
      if (!empty) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(empty);
  }
}

}  // namespace
