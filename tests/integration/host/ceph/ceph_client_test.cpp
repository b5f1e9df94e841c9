// ceph:: against a real single-node cluster (tests/integration/host/ceph/test_cluster.h).
#include "host/ceph/ceph_client.h"
#include "host/log_capture.h"
#include "tests/integration/host/ceph/test_cluster.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <random>
#include <set>

namespace {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;
// The block size that runs() and the expected changed-block lists use.
const uint64_t BLOCK = 4096;

// Deterministic for a seed, so a test can regenerate expected content: image_with_s1 and the diff
// test both use seed 1. Each whole 8-byte word takes one draw; e.g. n = 100 fills 96 bytes from 12
// draws and the last 4 bytes from one draw each.
std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  // n & ~7 rounds n down to a multiple of 8, so only the tail bytes are filled here.
  for (size_t i = n & ~size_t(7); i < n; ++i) s[i] = char(rng());
  return s;
}

// Runs of consecutive block numbers as extents, clipped to [lo, hi).
ceph::Extents runs(const std::set<uint64_t>& blocks, uint64_t lo = 0, uint64_t hi = UINT64_MAX) {
  ceph::Extents out;
  for (uint64_t b : blocks) {
    // Block b covers [b*BLOCK, (b+1)*BLOCK); clipping to [lo, hi) can leave it empty, and it is
    // then skipped.
    uint64_t s = std::max(b * BLOCK, lo), e = std::min((b + 1) * BLOCK, hi);
    if (s >= e) continue;
    // The set iterates in increasing order, so a block that starts where the last extent ends
    // extends it; e.g. blocks {0, 1, 3} give {0, 8192} and {12288, 4096}.
    if (!out.empty() && out.back().end() == s)
      out.back().length += e - s;
    else
      out.push_back({s, e - s});
  }
  return out;
}

std::string read_all(ceph::Ceph_Snapshot& snap) {
  std::string data(snap.size(), '\0');
  // A short or failed read fails the test, tagged with the snapshot's spec, but the buffer is
  // still returned.
  EXPECT_EQ(snap.read(0, data.size(), &data[0], 8), ssize_t(data.size())) << snap.spec();
  return data;
}

// An image of the test cluster, removed with its snapshots at the end.
class Ceph_Test : public ::testing::Test {
 protected:
  // Every Ceph_Test case shares the one cluster from Test_Cluster::get; when it is not ready the
  // test is skipped before any client is made.
  void SetUp() override {
    cluster_ = &corvanta::Test_Cluster::get();
    if (!cluster_->ready) GTEST_SKIP() << cluster_->skip_reason;
    client_ = std::make_unique<ceph::Ceph_Client>(cluster_->user, cluster_->options(), true);
    ASSERT_TRUE(client_->connected()) << client_->last_error();
  }
  void TearDown() override {
    // Runs whatever the test's outcome and does not check results; after a skipped SetUp images_
    // is empty, so client_ is never used.
    for (auto& name : images_) client_->remove_image(name, true);
  }
  std::string make_image(uint64_t size, const std::string& prefix = "img") {
    std::string name = cluster_->unique_image(prefix);
    EXPECT_TRUE(client_->create_image(name, size)) << client_->last_error();
    // The name is recorded even when creation failed, so TearDown still tries to remove it.
    images_.push_back(name);
    return name;
  }
  void write(ceph::Ceph_Image& img, uint64_t offset, const std::string& data) {
    // An ASSERT here only returns from this helper, but the failure still marks the test; the
    // offset is printed with it.
    ASSERT_EQ(img.write(offset, data.size(), data.data(), 64), ssize_t(data.size())) << offset;
  }
  // A new image full of random data (the seed's), with the snapshot "s1" of
  // it, left open in img.
  std::string image_with_s1(uint64_t size, const std::string& prefix, uint64_t seed,
                            ceph::Ceph_Image& img) {
    std::string name = make_image(size, prefix);
    EXPECT_TRUE(client_->open_image("ceph://" + name, img, false)) << client_->last_error();
    write(img, 0, random_bytes(size, seed));
    EXPECT_TRUE(client_->create_snapshot(name, "s1"));
    return name;
  }

  const corvanta::Test_Cluster* cluster_ = nullptr;
  std::unique_ptr<ceph::Ceph_Client> client_;
  // Images that TearDown removes together with their snapshots.
  std::vector<std::string> images_;
};

TEST_F(Ceph_Test, ChangedExtentsBetweenSnapshotsAreTheBlocksWrittenInBetween) {
  // 24 MiB of 4096-byte blocks gives nblocks = 6144; block 1024 starts at 4 MiB and 2047 is the
  // last block before 8 MiB.
  const uint64_t size = 24 * MiB, nblocks = size / BLOCK;
  ceph::Ceph_Image img;
  std::string name = image_with_s1(size, "diff", 1, img);
  // Same size and seed as image_with_s1, so this equals what s1 holds.
  const std::string before = random_bytes(size, 1);

  // Scattered blocks, a run across the 4 MiB object boundary, the first and
  // last blocks, and one write of 100 bytes inside block 3000.
  std::mt19937_64 rng(2);
  std::set<uint64_t> changed = {0, 1023, 1024, 1025, 2047, nblocks - 1};
  while (changed.size() < 160) changed.insert(rng() % nblocks);
  std::string after = before;
  uint64_t seed = 100;
  for (uint64_t b : changed) {
    // Each changed block gets its own seed, so its new content differs from the neighbours'.
    std::string data = random_bytes(BLOCK, ++seed);
    write(img, b * BLOCK, data);
    after.replace(b * BLOCK, BLOCK, data);
  }
  std::string small = random_bytes(100, 7);
  // Offset 17 plus 100 bytes stays inside block 3000 (117 < 4096), so only that block is added as
  // changed.
  write(img, 3000 * BLOCK + 17, small);
  after.replace(3000 * BLOCK + 17, small.size(), small);
  changed.insert(3000);
  // The writes are flushed before s2 is taken so that s2 holds them.
  ASSERT_EQ(img.flush(), 0);
  ASSERT_TRUE(client_->create_snapshot(name, "s2"));
  // Later writes to the image touch neither snapshot.
  write(img, 0, random_bytes(MiB, 9));

  ceph::Ceph_Snapshot s2;
  ASSERT_TRUE(client_->open_snapshot("ceph://" + name + "@s2", s2, true)) << client_->last_error();
  EXPECT_EQ(s2.spec(), name + "@s2");
  ceph::Extents got;
  // With the range {0, 0} the answer must be exactly the merged runs of the changed blocks over
  // the whole image.
  ASSERT_TRUE(s2.get_changed_blocks("s1", got, 12, {0, 0}, true, {}, true, false));
  EXPECT_EQ(got, runs(changed));

  ceph::Ceph_Snapshot s1;
  ASSERT_TRUE(client_->open_snapshot(name + "@s1", s1, true));
  EXPECT_TRUE(read_all(s1) == before);
  EXPECT_TRUE(read_all(s2) == after);

  // A range limits the answer; blocks already in the list stay.
  ceph::Extents ranged = {{1, 2}};
  // The range {4 MiB, 4 MiB} limits the new extents to [4 MiB, 8 MiB), and they are appended after
  // the existing {1, 2}.
  ASSERT_TRUE(s2.get_changed_blocks("s1", ranged, 12, {4 * MiB, 4 * MiB}, true, {}, true, false));
  ceph::Extents want = {{1, 2}};
  // runs() clips to the same window, so block 1023 drops out and blocks 1024 and 1025 merge into
  // one extent at 4 MiB.
  for (auto& e : runs(changed, 4 * MiB, 8 * MiB)) want.push_back(e);
  EXPECT_EQ(ranged, want);

  // The caller's own block list type works the same.
  struct Block {
    uint64_t offset, length;
  };
  std::list<Block> blocks;
  // A std::list of a local struct with offset and length members is filled the same way, so only
  // the count and both ends are compared.
  ASSERT_TRUE(s2.get_changed_blocks("s1", blocks, 12, {0, 0}, true, {}, true, false));
  ASSERT_EQ(blocks.size(), got.size());
  EXPECT_EQ(blocks.front().offset, got.front().offset);
  EXPECT_EQ(blocks.back().length, got.back().length);

  // Nothing changed between a snapshot and itself.
  ceph::Extents none;
  ASSERT_TRUE(s2.get_changed_blocks("s2", none, 12, {0, 0}, true, {}, true, false));
  EXPECT_TRUE(none.empty());
}

TEST_F(Ceph_Test, DiscardedBlocksCountAsChanged) {
  const uint64_t size = 8 * MiB;
  ceph::Ceph_Image img;
  // s1 holds random data of seed 3 over all 8 MiB.
  std::string name = image_with_s1(size, "hole", 3, img);
  // A discarded object and a discarded block read as zeros now, so they
  // differ from s1 although they hold no data.
  ASSERT_EQ(img.discard(4 * MiB, 4 * MiB), 0);
  ASSERT_EQ(img.discard(BLOCK, BLOCK), 0);
  ASSERT_EQ(img.flush(), 0);
  ASSERT_TRUE(client_->create_snapshot(name, "s2"));
  ceph::Ceph_Snapshot s2;
  ASSERT_TRUE(client_->open_snapshot(name + "@s2", s2, true));
  ceph::Extents got;
  ASSERT_TRUE(s2.get_changed_blocks("s1", got, 12, {0, 0}, true, {}, true, false));
  // Sorted by offset: the single discarded block at 4096 first, then the 4 MiB tail.
  EXPECT_EQ(got, (ceph::Extents{{BLOCK, BLOCK}, {4 * MiB, 4 * MiB}}));
  std::string data = read_all(s2);
  EXPECT_EQ(data.find_first_not_of('\0', 4 * MiB), std::string::npos);
  // Only block 1, bytes 4096 to 8191, was discarded, so s1's data shows again at 8192.
  EXPECT_EQ(data.find_first_not_of('\0', BLOCK), 2 * BLOCK);
}

TEST_F(Ceph_Test, EveryAllocatedExtentOfASparseImage) {
  // The size is not a multiple of the block size: the last extent ends at it.
  const uint64_t size = 64 * MiB + 1000;
  // 64 MiB + 1000 bytes, so the image ends 1000 bytes into a 4 MiB object.
  std::string name = make_image(size, "sparse");
  ceph::Ceph_Image img;
  ASSERT_TRUE(client_->open_image(name, img, false));
  struct Piece {
    uint64_t offset;
    size_t length;
  };
  const Piece pieces[] = {
      {1 * MiB, 4096}, {5 * MiB + 10, 100}, {12 * MiB - 4096, 8192}, {size - 500, 500}};
  std::string expect(size, '\0');
  uint64_t seed = 20;
  for (auto& p : pieces) {
    std::string data = random_bytes(p.length, ++seed);
    write(img, p.offset, data);
    expect.replace(p.offset, p.length, data);
  }
  ASSERT_TRUE(client_->create_snapshot(name, "full"));
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot(name + "@full", snap, true));
  EXPECT_EQ(snap.size(), size);

  ceph::Extents got;
  // An empty from-snapshot name lists every allocated extent rather than a difference.
  ASSERT_TRUE(snap.get_changed_blocks("", got, 12, {0, 0}, true, {}, true, false));
  ASSERT_FALSE(got.empty());
  uint64_t total = 0, prev_end = 0;
  for (auto& e : got) {
    SCOPED_TRACE(std::to_string(e.offset) + "+" + std::to_string(e.length));
    EXPECT_EQ(e.offset % BLOCK, 0u);
    EXPECT_TRUE(e.end() % BLOCK == 0 || e.end() == size);
    EXPECT_LE(e.end(), size);
    // Each extent must start after the previous one's end, not at it, so adjacent runs come
    // merged; only the first may start at 0.
    EXPECT_TRUE(e.offset > prev_end || (prev_end == 0 && e.offset == 0)) << "sorted, not touching";
    prev_end = e.end();
    total += e.length;
  }
  // The piece in the last 500 bytes makes the final extent end exactly at the unaligned size.
  EXPECT_EQ(got.back().end(), size);
  // Every written byte is inside an extent; nothing outside holds data, and
  // objects never written are not listed.
  auto covered = [&](uint64_t off) {
    for (auto& e : got)
      if (off >= e.offset && off < e.end()) return true;
    return false;
  };
  for (auto& p : pieces) {
    EXPECT_TRUE(covered(p.offset)) << p.offset;
    EXPECT_TRUE(covered(p.offset + p.length - 1)) << p.offset;
  }
  // No piece lies between 20 and 60 MiB, so no extent may cover any MiB step there.
  for (uint64_t off = 20 * MiB; off < 60 * MiB; off += MiB) EXPECT_FALSE(covered(off)) << off;
  // The pieces touch only objects 0, 1, 2, 3 and 16; even whole objects add up to 4 * 4 MiB + 1000
  // bytes, under 20 MiB.
  EXPECT_LT(total, 5 * 4 * MiB);
  std::string data = read_all(snap);
  EXPECT_TRUE(data == expect);

  // Without valid_data_only the whole image is one extent.
  ceph::Extents whole;
  ASSERT_TRUE(snap.get_changed_blocks("", whole, 12, {0, 0}, false, {}, true, false));
  EXPECT_EQ(whole, (ceph::Extents{{0, size}}));
}

TEST_F(Ceph_Test, PositionalReadsOfASnapshot) {
  const uint64_t size = 8 * MiB + 1000;
  std::string name = make_image(size, "read");
  ceph::Ceph_Image img;
  ASSERT_TRUE(client_->open_image(name, img, false));
  const std::string content = random_bytes(size, 5);
  write(img, 0, content);
  ASSERT_TRUE(client_->create_snapshot(name, "snap"));
  // Writes to the image after the snapshot, so a read that wrongly came from the image would not
  // match content.
  write(img, 0, random_bytes(size, 6));  // the snapshot keeps the old content
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot(name + "@snap", snap, true));

  struct Case {
    uint64_t offset;
    size_t length;
    ssize_t result;  // bytes, or -1 for "an error"
  } cases[] = {
      {0, 4096, 4096},
      {12345, 777, 777},
      {4 * MiB - 10, 20, 20},                       // across an object boundary
      {MiB, 6 * MiB, ssize_t(6 * MiB)},             // several objects at once
      {size - 100, 100, 100},                       // the last bytes
      {size - 100, 4096, 100},                      // short at the end
      {size - 3 * MiB, 4 * MiB, ssize_t(3 * MiB)},  // long, short at the end
      {size, 10, 0},                                // at the end
      {size + 4096, 10, -1},                        // beyond the end
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string buf(c.length, '\0');
    ssize_t r = snap.read(c.offset, c.length, &buf[0], 8);
    if (c.result < 0) {
      EXPECT_LT(r, 0);
      continue;
    }
    ASSERT_EQ(r, c.result);
    // Only the r bytes returned are compared with the content at the same offset; the rest of buf
    // is not checked.
    EXPECT_TRUE(buf.compare(0, size_t(r), content, c.offset, size_t(r)) == 0);
  }
}

TEST_F(Ceph_Test, BatchReadsOfASnapshotAreWholeOrFail) {
  const uint64_t size = 8 * MiB;
  std::string name = make_image(size, "batch");
  ceph::Ceph_Image img;
  ASSERT_TRUE(client_->open_image(name, img, false));
  const std::string content = random_bytes(size, 7);
  write(img, 0, content);
  ASSERT_TRUE(client_->create_snapshot(name, "snap"));
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot(name + "@snap", snap, true));

  // Scattered blocks, one across an object boundary, the last one at the end.
  const std::vector<std::pair<uint64_t, size_t>> wanted = {
      {4096, 4096}, {3 * MiB, 8192}, {4 * MiB - 4096, 8192}, {size - 4096, 4096}};
  std::vector<std::string> bufs;
  // bufs is fully built before requests takes pointers into it, since growing bufs could move the
  // strings and leave those pointers dangling.
  for (auto& w : wanted) bufs.emplace_back(w.second, '\0');
  std::vector<ceph::Ceph_Snapshot::Read_Request> requests;
  for (size_t i = 0; i < wanted.size(); ++i)
    requests.push_back({wanted[i].first, wanted[i].second, &bufs[i][0]});
  // read_many returns 0 when every request is read in full.
  ASSERT_EQ(0, snap.read_many(requests, 8));
  for (size_t i = 0; i < wanted.size(); ++i)
    EXPECT_EQ(0, bufs[i].compare(0, wanted[i].second, content, wanted[i].first, wanted[i].second))
        << wanted[i].first;

  // A request past the end fails the batch instead of coming back short.
  std::string tail(8192, '\0');
  // size - 4096 + 8192 runs 4096 bytes past the end, so the whole batch returns a negative error,
  // where read would return a short count.
  EXPECT_LT(snap.read_many({{size - 4096, 8192, &tail[0]}}, 8), 0);
  ceph::Ceph_Snapshot closed;
  // A default-constructed snapshot is not open, and read_many reports -EBADF.
  EXPECT_EQ(-EBADF, closed.read_many({{0, 10, &tail[0]}}, 8));
}

TEST_F(Ceph_Test, WritesToAnImageReadBack) {
  const uint64_t size = 16 * MiB;
  std::string name = make_image(size, "write");
  std::string expect(size, '\0');
  struct Piece {
    uint64_t offset;
    size_t length;
    // Most pieces pass 64 as write flags and one passes 0; each must still write its full length.
    int flags;
  } const pieces[] = {{0, 4096, 64},
                      {4096 * 3 + 1, 5000, 64},
                      {4 * MiB - 3, 6, 0},
                      {7 * MiB, 3 * MiB, 64},
                      {size - 1, 1, 64}};
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(client_->open_image(name, img, false));
    EXPECT_EQ(img.size(), size);
    uint64_t seed = 40;
    for (auto& p : pieces) {
      std::string data = random_bytes(p.length, ++seed);
      ASSERT_EQ(img.write(p.offset, p.length, data.data(), p.flags), ssize_t(p.length));
      expect.replace(p.offset, p.length, data);
    }
    std::string back(size, '\0');
    ASSERT_EQ(img.read(0, size, &back[0], 0), ssize_t(size));
    EXPECT_TRUE(back == expect);
    // Past the end: an error, and nothing is written.
    EXPECT_EQ(img.write(size - 10, 20, expect.data(), 64), -EINVAL);
    // size - 10 + 20 overruns by 10 bytes, and the second write starts past the end; both give
    // -EINVAL.
    EXPECT_EQ(img.write(size + 10, 1, expect.data(), 64), -EINVAL);
  }
  // A new connection sees the same content.
  ceph::Ceph_Client other(cluster_->user, cluster_->options(), false);
  ceph::Ceph_Image again;
  ASSERT_TRUE(other.open_image(name, again, true)) << other.last_error();
  std::string back(size, '\0');
  ASSERT_EQ(again.read(0, size, &back[0], 8), ssize_t(size));
  EXPECT_TRUE(back == expect);
}

TEST_F(Ceph_Test, SnapshotManagement) {
  std::string name = make_image(4 * MiB, "admin");
  std::vector<std::string> all;
  ASSERT_TRUE(client_->list_images(cluster_->pool, all));
  // list_images gives names without the pool, so the pool/ prefix is stripped before the search.
  EXPECT_NE(std::find(all.begin(), all.end(), name.substr(name.find('/') + 1)), all.end());

  const std::string a = random_bytes(MiB, 11), b = random_bytes(MiB, 12);
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(client_->open_image(name, img, false));
    write(img, 0, a);
  }
  ASSERT_TRUE(client_->create_snapshot(name, "one"));
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(client_->open_image(name, img, false));
    write(img, 0, b);
  }
  ASSERT_TRUE(client_->create_snapshot(name, "two"));
  EXPECT_FALSE(client_->create_snapshot(name, "two"));
  // A duplicate snapshot name is refused, and last_error carries the system text for EEXIST.
  EXPECT_NE(client_->last_error().find("File exists"), std::string::npos) << client_->last_error();
  std::vector<std::string> snaps;
  ASSERT_TRUE(client_->list_snapshots(name, snaps));
  // The listing is compared as an ordered list, so both the names and their order must match.
  EXPECT_EQ(snaps, (std::vector<std::string>{"one", "two"}));

  // Rolling back to one must bring back content a, which the read below checks.
  ASSERT_TRUE(client_->rollback_snapshot(name, "one"));
  {
    ceph::Ceph_Image img;
    ASSERT_TRUE(client_->open_image(name, img, true));
    std::string back(MiB, '\0');
    ASSERT_EQ(img.read(0, MiB, &back[0]), ssize_t(MiB));
    EXPECT_TRUE(back == a);
  }
  ASSERT_TRUE(client_->remove_snapshot(name, "two"));
  ASSERT_TRUE(client_->list_snapshots(name, snaps));
  EXPECT_EQ(snaps, (std::vector<std::string>{"one"}));

  uint64_t size = 0;
  ASSERT_TRUE(client_->resize_image(name, 8 * MiB));
  ASSERT_TRUE(client_->image_size(name, size));
  EXPECT_EQ(size, 8 * MiB);

  // An image with snapshots is removed only when asked to remove them too.
  EXPECT_FALSE(client_->remove_image(name));
  ASSERT_TRUE(client_->remove_image(name, true)) << client_->last_error();
  bool exists = true;
  ASSERT_TRUE(client_->image_exists(name, exists));
  EXPECT_FALSE(exists);
  // A second removal of the now missing image fails with the system text for ENOENT.
  EXPECT_FALSE(client_->remove_image(name));
  EXPECT_NE(client_->last_error().find("No such file"), std::string::npos) << client_->last_error();
}

TEST_F(Ceph_Test, CancelStopsTheListing) {
  const uint64_t size = 8 * MiB;
  ceph::Ceph_Image img;
  std::string name = image_with_s1(size, "cancel", 13, img);
  // One 4096-byte write every 64 KiB gives 128 changed blocks, none adjacent, so the listing has
  // 128 separate extents.
  for (uint64_t off = 0; off < size; off += 64 * KiB) write(img, off, random_bytes(BLOCK, off));
  ASSERT_TRUE(client_->create_snapshot(name, "s2"));
  ceph::Ceph_Snapshot snap;
  ASSERT_TRUE(client_->open_snapshot(name + "@s2", snap, true));

  int asked = 0;
  // Counts its calls and asks to stop from the sixth call on.
  ceph::Cancel_Predicate cancel = [&] { return ++asked > 5; };
  // A sentinel extent shows that a cancelled listing leaves the caller's list as it was.
  ceph::Extents blocks = {{0, 1}};
  corvanta::Log_Capture log;
  EXPECT_FALSE(snap.get_changed_blocks("s1", blocks, 12, {0, 0}, true, cancel, true, false));
  EXPECT_EQ(blocks, (ceph::Extents{{0, 1}}));
  EXPECT_EQ(asked, 7);  // once before the query, then before each extent
  EXPECT_TRUE(log.contains("cancelled"));
  // Uncancelled, the same query lists every written block.
  asked = -1000;
  ASSERT_TRUE(snap.get_changed_blocks("s1", blocks, 12, {0, 0}, true, cancel, true, false));
  // The sentinel stays and one extent per 64 KiB write is appended: 1 + 8 MiB / 64 KiB = 129.
  EXPECT_EQ(blocks.size(), 1 + size / (64 * KiB));
}

TEST_F(Ceph_Test, MissingImagesAndSnapshotsFailClearly) {
  std::string name = make_image(4 * MiB, "missing");
  ceph::Ceph_Snapshot snap;
  corvanta::Log_Capture log;
  // The failure names the spec and the ENOENT text in last_error and logs the spec at LM_ERROR.
  EXPECT_FALSE(client_->open_snapshot(name + "@nope", snap, true));
  EXPECT_FALSE(snap.is_open());
  EXPECT_NE(client_->last_error().find(name + "@nope"), std::string::npos) << client_->last_error();
  EXPECT_NE(client_->last_error().find("No such file"), std::string::npos) << client_->last_error();
  EXPECT_TRUE(log.contains(name + "@nope", LM_ERROR));

  ceph::Ceph_Image img;
  EXPECT_FALSE(client_->open_image(cluster_->pool + "/no-such-image", img, false));
  EXPECT_FALSE(client_->open_image("no-such-pool/image", img, false));
  // A missing pool is reported by its name.
  EXPECT_NE(client_->last_error().find("no-such-pool"), std::string::npos) << client_->last_error();

  ASSERT_TRUE(client_->create_snapshot(name, "s1"));
  ASSERT_TRUE(client_->open_snapshot(name + "@s1", snap, true));
  ceph::Extents blocks;
  // Cleared so that only the listing's messages are checked.
  log.clear();
  EXPECT_FALSE(snap.get_changed_blocks("gone", blocks, 12, {0, 0}, true, {}, true, false));
  EXPECT_TRUE(log.contains("snapshot 'gone' does not exist", LM_ERROR)) << log.all();
  // A range beyond the image is refused.
  EXPECT_FALSE(snap.get_changed_blocks("", blocks, 12, {4 * MiB, 1}, true, {}, true, false));
  // blocks stays empty after both refused listings.
  EXPECT_TRUE(blocks.empty());
}

// A free local port: nothing listens there once the socket is closed.
int unused_port() {
  // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
  // reads back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(Ceph_Connect, WrongCredentialsAndDeadMonitorFailInBoundedTime) {
  CEPH_TEST_CLUSTER_OR_SKIP(cluster);
  // Same structure as the real key, other secret bytes.
  std::string wrong_key = cluster.key;
  // Swaps the character at index 30 between 'A' and 'B', keeping the key's length and alphabet.
  wrong_key[30] = wrong_key[30] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string user;
    std::string mon_host;
    std::string key;
    const char* error;
  } const cases[] = {
      {"wrong key", cluster.user, cluster.mon_host, wrong_key, "authentication refused"},
      {"unknown user", "nobody", cluster.mon_host, cluster.key, "authentication refused"},
      {"malformed key", cluster.user, cluster.mon_host, "not-a-key", "invalid key"},
      {"dead monitor", cluster.user, "v2:127.0.0.1:" + std::to_string(unused_port()), cluster.key,
       "no monitor answered in time"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    json_spirit::Object options = cluster.options();
    options.set("mon_host", c.mon_host);
    options.set("key", json_spirit::Secure_String(c.key));
    // A 3-second mount timeout keeps each failing case well under the 30 seconds checked below.
    options.set("client_mount_timeout", "3");
    corvanta::Log_Capture log;
    auto start = std::chrono::steady_clock::now();
    ceph::Ceph_Client client(c.user, options, true);
    ceph::Ceph_Snapshot snap;
    EXPECT_FALSE(client.open_snapshot(cluster.pool + "/any@snap", snap, true));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30) << "a failed connection must not hang";
    EXPECT_FALSE(client.connected());
    EXPECT_NE(client.last_error().find(c.error), std::string::npos) << client.last_error();
    // Each error names the monitor address it tried, for the dead monitor as well as the refused
    // ones.
    EXPECT_NE(client.last_error().find(c.mon_host), std::string::npos) << client.last_error();
    EXPECT_TRUE(log.contains("Failed to connect to Ceph", LM_ERROR));
    EXPECT_FALSE(log.contains(c.key)) << "the key must not reach the log";
    EXPECT_FALSE(log.contains(cluster.key));
  }
}

TEST(Ceph_Connect, BadOptionValuesAreRefused) {
  CEPH_TEST_CLUSTER_OR_SKIP(cluster);
  json_spirit::Object options = cluster.options();
  options.set("no_such_ceph_option", "1");  // skipped with a warning
  options.set("rados_osd_op_timeout", 30);  // numbers are fine
  {
    corvanta::Log_Capture log;
    ceph::Ceph_Client client(cluster.user, options, true);
    EXPECT_TRUE(client.connected()) << client.last_error();
    EXPECT_TRUE(log.contains("Ignoring unknown Ceph option 'no_such_ceph_option'", LM_WARNING));
  }
  // An empty array is neither a string nor a number, so the client refuses to connect and names
  // the option.
  options.set("client_mount_timeout", json_spirit::Array{});
  ceph::Ceph_Client client(cluster.user, options, true);
  EXPECT_FALSE(client.connected());
  EXPECT_NE(client.last_error().find("'client_mount_timeout' must be"), std::string::npos)
      << client.last_error();
}

TEST(Ceph_Image_Spec, Forms) {
  struct Case {
    const char* text;
    // A spec with a pool, an image and at most one namespace is accepted; a missing part, an empty
    // snapshot or a second '@' is refused.
    const char* str;  // null: refused
    const char* snapshot;
  } const cases[] = {
      {"ceph://pool/image@snap", "pool/image@snap", "snap"},
      {"pool/image@snap", "pool/image@snap", "snap"},
      {"ceph://pool/image", "pool/image", ""},
      {"pool/image", "pool/image", ""},
      {"pool/ns/image@s", "pool/ns/image@s", "s"},
      {"image", nullptr, ""},
      {"ceph://image@snap", nullptr, ""},
      {"pool/image@", nullptr, ""},
      {"pool/image@a@b", nullptr, ""},
      {"/image", nullptr, ""},
      {"pool/", nullptr, ""},
      {"a/b/c/d", nullptr, ""},
      {"", nullptr, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    ceph::Image_Spec spec;
    std::string error;
    bool ok = ceph::Image_Spec::parse(c.text, spec, &error);
    EXPECT_EQ(ok, c.str != nullptr) << error;
    if (!ok) {
      // Every refusal message quotes the text that was refused.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(spec.str(), c.str);
    // snapshot is empty when the text names none.
    EXPECT_EQ(spec.snapshot, c.snapshot);
  }
}

TEST_F(Ceph_Test, SnapshotsCannotBeOpenedForWriting) {
  std::string name = make_image(4 * MiB, "ro");
  ASSERT_TRUE(client_->create_snapshot(name, "s"));
  ceph::Ceph_Image img;
  // A snapshot spec is refused when the image is opened for writing and accepted read-only.
  EXPECT_FALSE(client_->open_image(name + "@s", img, false));
  EXPECT_NE(client_->last_error().find("cannot be written"), std::string::npos);
  EXPECT_TRUE(client_->open_image(name + "@s", img, true));
  ceph::Ceph_Snapshot snap;
  // open_snapshot on a spec without '@' is refused.
  EXPECT_FALSE(client_->open_snapshot(name, snap, true));
  EXPECT_NE(client_->last_error().find("names no snapshot"), std::string::npos);
  // A snapshot opened through the writable image reads the same.
  EXPECT_TRUE(client_->open_snapshot(name + "@s", snap, false)) << client_->last_error();
  EXPECT_EQ(snap.size(), 4 * MiB);
}

}  // namespace
