// Ceph_Snap_Client against the Ceph test cluster: the bytes of a snapshot,
// not of the image as it is now, and reads and opens that must fail.
#include "module/servant/ceph_snap_client.h"
#include "host/ceph/ceph_client.h"
#include "host/log_capture.h"
#include "tests/integration/host/ceph/test_cluster.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using cnware::Ceph_Snap_Client;
using corvanta::Log_Capture;

namespace {

const uint64_t MiB = 1 << 20;

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A 4 MiB image with a snapshot "before" of its first content, overwritten
// afterwards; removed with its snapshots at the end.
class Ceph_Snap_Client_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = &corvanta::Test_Cluster::get();
    if (!cluster_->ready) GTEST_SKIP() << cluster_->skip_reason;
    admin_ = std::make_unique<ceph::Ceph_Client>(cluster_->user, cluster_->options(), true);
    image_ = cluster_->unique_image("servant-snap");
    ASSERT_TRUE(admin_->create_image(image_, 4 * MiB)) << admin_->last_error();
    before_ = random_bytes(4 * MiB, 1);
    write(before_);
    ASSERT_TRUE(admin_->create_snapshot(image_, "before")) << admin_->last_error();
    write(random_bytes(4 * MiB, 2));
  }
  void TearDown() override {
    if (admin_ && !image_.empty()) admin_->remove_image(image_, true);
  }

  void write(const std::string& data) {
    ceph::Ceph_Image image;
    ASSERT_TRUE(admin_->open_image(image_, image)) << admin_->last_error();
    ASSERT_EQ(image.write(0, data.size(), data.data()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(image.flush(), 0);
  }

  std::unique_ptr<Ceph_Snap_Client> client() {
    return std::make_unique<Ceph_Snap_Client>(cluster_->user, cluster_->options());
  }

  const corvanta::Test_Cluster* cluster_ = nullptr;
  std::unique_ptr<ceph::Ceph_Client> admin_;
  std::string image_;
  std::string before_;
};

}  // namespace

TEST_F(Ceph_Snap_Client_Test, ReadsTheSnapshotsBytes) {
  auto snap = client();
  const std::string uri = "ceph://" + image_ + "@before";
  ASSERT_TRUE(snap->open(uri));
  EXPECT_EQ(snap->snapshot_uri(), uri);
  EXPECT_EQ(snap->size(), 4 * MiB);
  struct Range {
    uint64_t offset, length;
  } ranges[] = {{0, 4096}, {MiB - 100, 300}, {3 * MiB, MiB}, {0, 4 * MiB}};
  for (const Range& r : ranges) {
    std::string got(r.length, '\0');
    EXPECT_EQ(snap->read(&got[0], r.length, r.offset), static_cast<ssize_t>(r.length));
    EXPECT_TRUE(got == before_.substr(r.offset, r.length)) << r.offset << "+" << r.length;
  }
  // The plain "pool/image@snap" form opens it too.
  auto plain = client();
  ASSERT_TRUE(plain->open(image_ + "@before"));
  std::string got(4096, '\0');
  EXPECT_EQ(plain->read(&got[0], got.size(), 4096), 4096);
  EXPECT_TRUE(got == before_.substr(4096, 4096));
}

// The chunks of a disk read through one client at once: large reads (sent
// as pieces) and batches from several threads each get their own bytes.
TEST_F(Ceph_Snap_Client_Test, ThreadsReadThroughOneClientAtOnce) {
  auto snap = client();
  ASSERT_TRUE(snap->open("ceph://" + image_ + "@before"));
  const unsigned THREADS = 4;
  std::vector<std::string> whole(THREADS), scattered(THREADS);
  std::vector<char> read_ok(THREADS), batch_ok(THREADS);  // not vector<bool>: one byte each
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        whole[t].assign(3 * MiB, '\0');
        read_ok[t] = snap->read(&whole[t][0], whole[t].size(), t * 256 * 1024) ==
                     static_cast<ssize_t>(whole[t].size());
        // 4 KiB blocks 64 KiB apart, shifted per thread.
        scattered[t].assign(64 * 4096, '\0');
        std::vector<ceph::Ceph_Snapshot::Read_Request> batch;
        for (uint64_t i = 0; i < 64; ++i)
          batch.push_back({i * 65536 + t * 4096, 4096, &scattered[t][i * 4096]});
        batch_ok[t] = snap->read_many(batch);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (unsigned t = 0; t < THREADS; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(read_ok[t]);
    ASSERT_TRUE(batch_ok[t]);
    EXPECT_TRUE(whole[t] == before_.substr(t * 256 * 1024, 3 * MiB));
    for (uint64_t i = 0; i < 64; ++i)
      EXPECT_TRUE(scattered[t].compare(i * 4096, 4096, before_, i * 65536 + t * 4096, 4096) == 0)
          << "block " << i;
  }
}

TEST_F(Ceph_Snap_Client_Test, AReadPastTheEndFails) {
  auto snap = client();
  const std::string uri = "ceph://" + image_ + "@before";
  ASSERT_TRUE(snap->open(uri));
  Log_Capture cap;
  std::string buf(8192, '\0');
  EXPECT_EQ(snap->read(&buf[0], buf.size(), 4 * MiB - 4096), -1);
  EXPECT_TRUE(cap.contains("Failed to read 8192 bytes from offset " +
                               std::to_string(4 * MiB - 4096) + " of snapshot '" + uri +
                               "', error=4096, ",
                           LM_ERROR))
      << cap.all();
}

TEST_F(Ceph_Snap_Client_Test, OpenFailuresAndMisuse) {
  Log_Capture cap;
  auto snap = client();
  EXPECT_FALSE(snap->open(""));
  EXPECT_TRUE(cap.contains(", snapshot_uri is empty:\n", LM_EMERGENCY));

  const std::string missing = "ceph://" + image_ + "@no-such-snapshot";
  EXPECT_FALSE(snap->open(missing));
  EXPECT_TRUE(cap.contains("Failed to open Ceph snapshot '" + missing + "'.\n", LM_ERROR));
  // A failed open leaves the client free for another.
  ASSERT_TRUE(snap->open("ceph://" + image_ + "@before"));
  EXPECT_FALSE(snap->open("ceph://" + image_ + "@before"));
  EXPECT_TRUE(cap.contains(", snapshot_uri_.empty() is false:\n", LM_EMERGENCY));

  // A client that cannot reach the cluster fails to open.
  json_spirit::Object bad = cluster_->options();
  bad["key"] = json_spirit::Value("AQBtaGlzIGlzIG5vdCBhIGtleQ==");
  Ceph_Snap_Client denied(cluster_->user, bad);
  EXPECT_FALSE(denied.open("ceph://" + image_ + "@before"));
}
