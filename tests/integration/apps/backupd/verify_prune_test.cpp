// Verify and prune on a real service with real block images: each kind of
// damage is found and named with the sets it breaks, marked sets are refused
// by the restore view, a prune keeps whole chains, and a prune that dies
// between its catalog change and the object removal leaves a consistent
// catalog whose orphans go later.
#include "tests/integration/apps/backupd/backupd_process.h"

#include "host/log_capture.h"
#include "host/storage/catalog.h"
#include "host/storage/image.h"
#include "json/read_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

using namespace corvanta;
using namespace storage_test;
namespace js = json_spirit;

namespace {

// Seconds in a day; commits space the start times of sets one DAY apart so the sets of a machine
// have a fixed order in time.
constexpr int64_t DAY = 86400;
constexpr int64_t T0 = 1706745600;  // 2024-02-01 00:00 UTC

// A backup set of the "cnware" kind that also writes vm_id into its catalog document, so filters
// such as {"vm_id": "vm-1"} in the prune bodies below can select it.
struct Test_Set : Backup_Set {
  std::string vm_id;
  Test_Set() : Backup_Set("cnware") {}
  void dump(js::Object& doc) const override {
    // The base fields go in first and vm_id is added after them, so a base field of the same name
    // would be replaced by vm_id.
    Backup_Set::dump(doc);
    doc.set("vm_id", vm_id);
  }
};

// "00000000-0000-4000-8000-0000000000<n>"
std::string set_uuid(int n) {
  // The fixed prefix is 24 characters and %012d pads n to 12 digits, 37 bytes with the terminator.
  // set_uuid(5) ends in 000000000005, so every uuid in the tests follows from its set number
  // alone.
  char s[40];
  std::snprintf(s, sizeof s, "00000000-0000-4000-8000-%012d", n);
  return s;
}

// Runs one backupd with one pool for each test. Sets are committed through the catalog API with
// their block images already on disk. The images are then damaged directly in the pool directory,
// and the results are read back through the verify, prune, restore-view and catalogs endpoints.
class Verify_Prune_Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }

  // Returns false if the service fails to start or the pool cannot be created or reloaded. The
  // first call creates the pool; later calls (after a kill) reload the same pool by uuid.
  bool start(const std::vector<std::string>& env = {}) {
    if (!svc_.start({}, env)) return false;
    // The assignment is inside the test: pool_ takes whatever create_pool returns, and an empty
    // uuid counts as failure.
    if (pool_.uuid.empty()) return !(pool_ = svc_.create_pool("pool", false)).uuid.empty();
    // Its address moves with the service's port.
    js::Value info;
    return svc_.client()->get("/d2/pools/v1/" + pool_.uuid, js::Object(), &info) &&
           pool_.load(info);
  }

  // Piece paths begin with "/", so "/vm-1/set1_1" maps to "<pool dir>/host-1/vm-1/set1_1"; host-1
  // is the uri that commit gives every set.
  std::string file_of(const std::string& piece) const {
    return svc_.pool_dir(pool_.uuid) + "/host-1" + piece;
  }

  // Stores one image of disk_bytes random bytes for the set at piece path
  // (uncompressed: a flipped byte lands in data as it is).
  void write_piece(const std::string& uuid, const std::string& piece, size_t disk_bytes) {
    // An ASSERT in a void helper returns only from the helper, so the caller goes on after a
    // failed write; the failure is still recorded with the writer's error text.
    std::string error;
    ASSERT_TRUE(
        write_set_image(pool_.url + "/host-1", svc_.options(), piece, uuid, disk_bytes, error))
        << error;
  }

  // Commits a set of machine vm whose pieces are written first.
  void commit(int n, int full, int64_t start, const std::string& vm, int pieces = 1,
              size_t disk_bytes = 3 << 20) {
    // n names the set and full names the first set of its chain. The incarnation is the full's
    // uuid, so sets committed with the same full form one chain. commit(2, 1, ...) is an
    // incremental of chain 1, and commit(5, 5, ...) starts chain 5.
    Test_Set s;
    s.uuid = set_uuid(n);
    s.incarnation = set_uuid(full);
    s.type = n == full ? "full" : "incremental";
    s.resource_uuid = "res-1";
    s.host_uuid = "host-1";
    s.uri = "host-1";
    s.vm_id = vm;
    s.start_time = start;
    s.end_time = start + 10;
    // Piece i of set n is "/<vm>/set<n>_<i>" holding object "vol-<i>". Its image is written before
    // the catalog commit, so the committed set never names a file that does not exist yet.
    for (int i = 0; i < pieces; ++i) {
      Backup_Piece p;
      p.path = "/" + vm + "/set" + std::to_string(n) + "_" + std::to_string(i);
      p.size = disk_bytes;
      p.object = "vol-" + std::to_string(i);
      write_piece(s.uuid, p.path, disk_bytes);
      s.pieces.push_back(p);
    }
    // Records that the set is stored in the test pool.
    s.add_storage(pool_.uuid, 0, js::Object{});
    RESTful_Catalog_Operator cat(svc_.base_url, js::Secure_String(svc_.key), 5);
    ASSERT_TRUE(cat.commit(s, true)) << cat.error();
  }

  // Starts a verify and waits for its end; its final status.
  js::Object verify(const js::Object& request) {
    // Posts the request and takes its id. It then polls the status every 50 ms, up to 600 times
    // (about 30 s), until the state is no longer "running". If the post does not answer with an
    // object, the result is an empty object.
    auto client = svc_.client();
    js::Value status;
    EXPECT_TRUE(client->post("/d2/verify/v1", request, &status)) << client->error();
    if (status.type() != js::obj_type) return js::Object();
    std::string id = js::object_get_str_or_throw(status.get_obj(), "id");
    for (int i = 0; i < 600; ++i) {
      EXPECT_TRUE(client->get("/d2/verify/v1/" + id, js::Object(), &status)) << client->error();
      if (js::object_get_str_or_throw(status.get_obj(), "state") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status.get_obj();
  }

  // A missing key gives an empty set, so "no damaged sets" compares equal whether the array is
  // absent or empty.
  std::set<std::string> uuids(const js::Object& status, const char* key) {
    std::set<std::string> out;
    if (const js::Array* a = js::object_get_array(status, key))
      for (auto& v : *a) out.insert(v.get_str());
    return out;
  }

  // The "restore" view for a set of vm-1: false with the service's error.
  bool restore_view(const std::string& set, std::string& error, js::Array* rows = nullptr) {
    RESTful_Catalog_Operator cat(svc_.base_url, js::Secure_String(svc_.key), 5);
    js::Array r;
    Log_Capture quiet;
    bool ok = cat.get_view(
        "cnware", "restore",
        js::Object{{"resource_uuid", js::Value("res-1")}, {"set_uuid", js::Value(set)}}, r);
    // The error is cleared on success so callers can stream it into failure messages
    // unconditionally. rows is filled even when the view is refused.
    error = ok ? "" : cat.error();
    if (rows) *rows = r;
    return ok;
  }

  // Maps each set in the "catalogs" view to its verify state, with "" for a set that has no verify
  // record. The size of the map is the number of sets left in the catalog, which the prune tests
  // count.
  std::map<std::string, std::string> verify_states() {
    RESTful_Catalog_Operator cat(svc_.base_url, js::Secure_String(svc_.key), 5);
    js::Array rows;
    EXPECT_TRUE(cat.get_view("cnware", "catalogs", js::Object(), rows));
    std::map<std::string, std::string> out;
    for (auto& r : rows) {
      const js::Object& d = r.get_obj();
      const js::Value* v = js::object_get_value(d, "verify");
      out[js::object_get_str_or_throw(d, "uuid")] =
          v ? js::object_get_str_or_throw(v->get_obj(), "state") : "";
    }
    return out;
  }

  // Checks that the post succeeds or fails as expected_ok says, and keeps the client's error in
  // error_ so refusal texts can be matched. It returns the answer object, or an empty object when
  // there is none.
  js::Object prune(const js::Object& body, bool expect_ok = true) {
    auto client = svc_.client();
    js::Value answer;
    Log_Capture quiet;
    bool ok = client->post("/d2/catalog/v1/cnware/prune", body, &answer);
    EXPECT_EQ(ok, expect_ok) << client->error();
    error_ = client->error();
    return answer.type() == js::obj_type ? answer.get_obj() : js::Object();
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  // Sets both the access time (tv[0]) and the modification time (tv[1]) to `seconds` before now,
  // so a file looks that old to the service.
  static void age(const std::string& path, int64_t seconds) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - seconds;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
  }

  // The pool survives restarts in pool_, and start() reloads it there; error_ holds the text of
  // the last prune's failure.
  Backupd_Process svc_;
  Pool_Info pool_;
  std::string error_;
};

// Seven sets in all, with eight pieces because set 1 has two.
TEST_F(Verify_Prune_Test, FindsAndNamesEachDamageAndMarksWhatItBreaks) {
  // vm-1: chain 1 (a full with two pieces, two incrementals) and chain 5
  // (a full and an incremental); vm-2: two fulls.
  commit(1, 1, T0, "vm-1", 2);
  commit(2, 1, T0 + DAY, "vm-1");
  commit(3, 1, T0 + 2 * DAY, "vm-1");
  commit(5, 5, T0 + 3 * DAY, "vm-1");
  commit(6, 5, T0 + 4 * DAY, "vm-1");
  commit(7, 7, T0, "vm-2");
  commit(8, 8, T0 + DAY, "vm-2");

  // The first verify runs on undamaged images and must find every set clean.
  js::Object clean = verify(js::Object{{"filter", js::Object{{"host_uuid", js::Value("host-1")}}}});
  EXPECT_EQ(js::object_get_str_or_throw(clean, "state"), "done");
  EXPECT_EQ(uuids(clean, "damaged_sets"), std::set<std::string>());
  EXPECT_EQ(uuids(clean, "clean_sets").size(), 7u);
  uint64_t bytes = 0, done = 0;
  js::object_get(clean, "bytes", bytes);
  js::object_get(clean, "bytes_done", done);
  // Each image holds more than its 3 MiB of data, so the total exceeds 8 × 3 MiB = 25165824 bytes.
  EXPECT_GT(bytes, 8u * (3 << 20));
  EXPECT_EQ(done, bytes) << "every stored byte was read";

  // A flipped byte in the second piece of set 1, set 6's piece truncated,
  // set 7's piece gone, set 8's piece replaced by set 5's object.
  const uint64_t flip_at = 2 << 20, cut_at = 1000000;
  {
    // The file is opened for both reading and writing so it keeps its length. The byte at 2 MiB,
    // inside the 3 MiB of data, is read, bit 0x10 is flipped, and the byte is written back in
    // place.
    std::fstream f(file_of("/vm-1/set1_1"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(flip_at);
    char c = 0;
    f.read(&c, 1);
    c ^= 0x10;
    f.seekp(flip_at);
    f.write(&c, 1);
  }
  // Cuts set 6's image to 1000000 bytes, well short of its data.
  ASSERT_EQ(::truncate(file_of("/vm-1/set6_0").c_str(), cut_at), 0);
  ASSERT_EQ(::unlink(file_of("/vm-2/set7_0").c_str()), 0);
  {
    // Set 8's file now holds set 5's image, which names set 5. Verify must therefore report a
    // foreign object, not a checksum failure.
    std::ifstream from(file_of("/vm-1/set5_0"), std::ios::binary);
    std::ofstream to(file_of("/vm-2/set8_0"), std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
  }

  js::Object s = verify(js::Object{{"filter", js::Object{{"host_uuid", js::Value("host-1")}}}});
  EXPECT_EQ(js::object_get_str_or_throw(s, "state"), "done");
  // The offset lies in [low, high]: a damaged record is named by its start.
  struct Expected {
    std::string set, path, error;
    std::set<std::string> breaks;
    uint64_t low, high;
  } expected[] = {
      {set_uuid(1),
       "host-1/vm-1/set1_1",
       "checksum mismatch",
       {set_uuid(1), set_uuid(2), set_uuid(3)},
       129,
       flip_at},
      {set_uuid(6), "host-1/vm-1/set6_0", "truncated object", {set_uuid(6)}, cut_at, cut_at},
      {set_uuid(7), "host-1/vm-2/set7_0", "missing object", {set_uuid(7)}, 0, 0},
      {set_uuid(8),
       "host-1/vm-2/set8_0",
       "belongs to another backup set (" + set_uuid(5) + ")",
       {set_uuid(8)},
       24,
       24},
  };
  const js::Array* problems = js::object_get_array(s, "problems");
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->size(), 4u) << js::write_formatted(js::Value(s));
  for (auto& e : expected) {
    SCOPED_TRACE(e.path);
    // Problems are matched by path, and the test depends on their order only at the check below.
    auto it = std::find_if(problems->begin(), problems->end(), [&](const js::Value& p) {
      return js::object_get_str_or_throw(p.get_obj(), "path") == e.path;
    });
    ASSERT_NE(it, problems->end());
    const js::Object& p = it->get_obj();
    EXPECT_EQ(js::object_get_str_or_throw(p, "set"), e.set);
    // The error is matched as a substring, so more detail may follow the expected words.
    EXPECT_NE(js::object_get_str_or_throw(p, "error").find(e.error), std::string::npos)
        << js::object_get_str_or_throw(p, "error");
    EXPECT_EQ(uuids(p, "breaks"), e.breaks);
    uint64_t offset = 0;
    js::object_get(p, "offset", offset);
    EXPECT_GE(offset, e.low);
    EXPECT_LE(offset, e.high);
  }
  // The first problem reported is set 1's flipped piece. As the second piece (i = 1), its object
  // is vol-1.
  EXPECT_EQ(js::object_get_str_or_throw(problems->front().get_obj(), "object"), "vol-1");
  // Chain 1 is damaged as a whole, plus sets 6, 7 and 8; only set 5 stays clean.
  std::set<std::string> damaged = {set_uuid(1), set_uuid(2), set_uuid(3),
                                   set_uuid(6), set_uuid(7), set_uuid(8)};
  EXPECT_EQ(uuids(s, "damaged_sets"), damaged);
  EXPECT_EQ(uuids(s, "clean_sets"), std::set<std::string>{set_uuid(5)});
  auto states = verify_states();
  // Every set in the catalog carries the verify mark: "damaged" for the six above and "ok" for set
  // 5.
  for (auto& st : states)
    EXPECT_EQ(st.second, damaged.count(st.first) ? "damaged" : "ok") << st.first;

  // The restore view refuses before anything starts, naming the set at fault.
  std::string error;
  // Set 3 is itself clean, but restoring it needs set 1. The refusal is a 409 that names set 1 and
  // the damaged piece.
  EXPECT_FALSE(restore_view(set_uuid(3), error));
  EXPECT_NE(error.find("409"), std::string::npos) << error;
  EXPECT_NE(error.find("backup set " + set_uuid(1) + " of its chain is marked damaged"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("set1_1"), std::string::npos) << error;
  EXPECT_FALSE(restore_view(set_uuid(1), error));
  EXPECT_NE(error.find("it is marked damaged"), std::string::npos) << error;
  js::Array rows;
  // Set 5 is a full with no damaged set in its chain, so its view has one row.
  EXPECT_TRUE(restore_view(set_uuid(5), error, &rows)) << error;
  EXPECT_EQ(rows.size(), 1u);

  // An alert says so.
  js::Value alerts;
  ASSERT_TRUE(
      svc_.client()->get("/d2/alerts/v1", js::Object{{"kind", js::Value("storage")}}, &alerts));
  const js::Array* alert_rows = js::object_get_array(alerts.get_obj(), "rows");
  // Exactly one storage alert for the whole verify run, not one alert for each damaged set.
  ASSERT_TRUE(alert_rows && alert_rows->size() == 1u);
  EXPECT_EQ(js::object_get_str_or_throw(alert_rows->front().get_obj(), "code"), "verify_damaged");

  // The admin command: one set with its chain, the damage named (it also
  // breaks the later set 3), exit 1.
  auto r = svc_.admin({"verify", set_uuid(2)});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("path=host-1/vm-1/set1_1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0 sets clean, 3 damaged"), std::string::npos) << r.output;

  // Once the object is mended a verify lifts the marks of the chain.
  {
    // Flipping the same bit again restores the original byte, since x ^ m ^ m equals x.
    std::fstream f(file_of("/vm-1/set1_1"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(flip_at);
    char c = 0;
    f.read(&c, 1);
    c ^= 0x10;
    f.seekp(flip_at);
    f.write(&c, 1);
  }
  // Asking only for set 3 verifies its whole chain, and the clean result clears the damaged marks
  // on sets 1 and 2 as well.
  s = verify(js::Object{{"sets", js::Array{js::Value(set_uuid(3))}}});
  EXPECT_EQ(uuids(s, "clean_sets"), (std::set<std::string>{set_uuid(1), set_uuid(2), set_uuid(3)}));
  EXPECT_TRUE(restore_view(set_uuid(3), error, &rows)) << error;
  // Three rows, one for each set of chain 1.
  EXPECT_EQ(rows.size(), 3u);

  // Unknown sets and pools are refused.
  Log_Capture quiet;
  js::Value answer;
  // Both requests must be refused outright, not started as empty verifies.
  EXPECT_FALSE(svc_.client()->post(
      "/d2/verify/v1", js::Object{{"sets", js::Array{js::Value("no-such-set")}}}, &answer));
  EXPECT_FALSE(
      svc_.client()->post("/d2/verify/v1", js::Object{{"pool", js::Value("no-pool")}}, &answer));
}

// Only vm-1 is filtered. keep_last 1 keeps set 5, and sets 3 and 4 stay because set 5 needs them;
// chain 1 has no keeper.
TEST_F(Verify_Prune_Test, KeptIncrementalKeepsItsChainTheRestGoes) {
  // vm-1: full 1 with incremental 2, then full 3 with incrementals 4, 5.
  commit(1, 1, T0, "vm-1");
  commit(2, 1, T0 + DAY, "vm-1");
  commit(3, 3, T0 + 2 * DAY, "vm-1");
  commit(4, 3, T0 + 3 * DAY, "vm-1");
  commit(5, 3, T0 + 4 * DAY, "vm-1");
  commit(9, 9, T0, "vm-2");
  js::Object vm1{{"vm_id", js::Value("vm-1")}};

  js::Object dry =
      prune(js::Object{{"filter", vm1}, {"keep_last", js::Value(1)}, {"dry_run", js::Value(true)}});
  std::map<std::string, std::string> why;
  // Records the first reason of each decision. Set 9 belongs to vm-2 and falls outside the filter,
  // so exactly five entries are expected.
  for (auto& d : *js::object_get_array(dry, "decisions")) {
    const js::Object& o = d.get_obj();
    bool keep = false;
    js::object_get(o, "keep", keep);
    why[js::object_get_str_or_throw(o, "uuid")] =
        std::string(keep ? "keep: " : "go: ") +
        js::object_get_array(o, "reasons")->front().get_str();
  }
  EXPECT_EQ(why,
            (std::map<std::string, std::string>{{set_uuid(1), "go: no rule keeps it"},
                                                {set_uuid(2), "go: no rule keeps it"},
                                                {set_uuid(3), "keep: needed by " + set_uuid(5)},
                                                {set_uuid(4), "keep: needed by " + set_uuid(5)},
                                                {set_uuid(5), "keep: last 1"}}));
  // A dry run lists the two objects it would remove, set1_0 and set2_0.
  EXPECT_EQ(js::object_get_array(dry, "objects")->size(), 2u);
  EXPECT_TRUE(exists(file_of("/vm-1/set1_0"))) << "a dry run removes nothing";
  // Six sets remain: five of vm-1 plus set 9.
  EXPECT_EQ(verify_states().size(), 6u);

  js::Object done = prune(js::Object{{"filter", vm1}, {"keep_last", js::Value(1)}});
  int64_t removed = 0;
  js::object_get(done, "removed_objects", removed);
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(exists(file_of("/vm-1/set1_0")));
  EXPECT_FALSE(exists(file_of("/vm-1/set2_0")));
  for (int n : {3, 4, 5}) EXPECT_TRUE(exists(file_of("/vm-1/set" + std::to_string(n) + "_0")));
  EXPECT_TRUE(exists(file_of("/vm-2/set9_0"))) << "another machine is not touched";
  auto states = verify_states();
  // Four sets remain: 3, 4, 5 and set 9 of vm-2.
  EXPECT_EQ(states.size(), 4u);
  EXPECT_FALSE(states.count(set_uuid(1)));
  std::string error;
  js::Array rows;
  EXPECT_TRUE(restore_view(set_uuid(5), error, &rows)) << error;
  EXPECT_EQ(rows.size(), 3u) << "the kept chain restores whole";

  // A prune that would keep nothing is refused.
  prune(js::Object{{"filter", vm1}, {"keep_last", js::Value(0)}}, false);
  EXPECT_NE(error_.find("no retention rule keeps any set"), std::string::npos) << error_;
  EXPECT_EQ(verify_states().size(), 4u);
}

TEST_F(Verify_Prune_Test, PruneKilledAfterTheCatalogLeavesOrphansThatGoLater) {
  // Kills the service SetUp started, then restarts it with the fault enabled. pool_ is already
  // set, so start() reloads the same pool and does not create a new one.
  svc_.kill_service(SIGKILL);
  ASSERT_TRUE(start({"CORVANTA_BACKUPD_FAULT=prune-after-catalog"}));
  commit(1, 1, T0, "vm-1");
  commit(2, 1, T0 + DAY, "vm-1");
  commit(3, 3, T0 + 2 * DAY, "vm-1");
  commit(4, 3, T0 + 3 * DAY, "vm-1");
  // No filter, so it covers both chains. keep_last 1 keeps set 4 and its full, set 3. The service
  // dies during the request, so the post fails.
  prune(js::Object{{"keep_last", js::Value(1)}}, false);
  EXPECT_EQ(svc_.wait_end(), 86) << "the service ended between the catalog and the objects";

  // A normal restart with no fault.
  ASSERT_TRUE(start());
  // The catalog changed whole: the kept chain is there and restores.
  auto states = verify_states();
  // Only sets 3 and 4 remain, so the catalog change was applied whole before the service died.
  EXPECT_EQ(states.size(), 2u);
  EXPECT_TRUE(states.count(set_uuid(3)) && states.count(set_uuid(4)));
  std::string error;
  js::Array rows;
  EXPECT_TRUE(restore_view(set_uuid(4), error, &rows)) << error;
  EXPECT_EQ(rows.size(), 2u);
  // The removed sets' objects are orphans now; a backup being written has
  // an object no set names yet, too.
  write_piece(set_uuid(10), "/vm-1/set10_0", 1 << 20);
  // All four committed images are aged two days; set 10's stays new.
  for (int n : {1, 2, 3, 4}) age(file_of("/vm-1/set" + std::to_string(n) + "_0"), 2 * DAY);
  EXPECT_TRUE(exists(file_of("/vm-1/set1_0")));

  js::Value answer;
  ASSERT_TRUE(svc_.client()->post("/d2/gc/v1", js::Object(), &answer));
  int64_t orphans = 0;
  js::object_get(answer.get_obj(), "orphans", orphans);
  // Only sets 1 and 2 count as orphans: they are old and no set names them.
  EXPECT_EQ(orphans, 2);
  EXPECT_FALSE(exists(file_of("/vm-1/set1_0")));
  EXPECT_FALSE(exists(file_of("/vm-1/set2_0")));
  EXPECT_TRUE(exists(file_of("/vm-1/set3_0"))) << "named by a set: stays however old";
  EXPECT_TRUE(exists(file_of("/vm-1/set4_0")));
  EXPECT_TRUE(exists(file_of("/vm-1/set10_0"))) << "younger than a backup can run: stays";
  // An unfiltered verify still finds the remaining chain clean after the collection.
  js::Object s = verify(js::Object());
  EXPECT_EQ(uuids(s, "clean_sets"), (std::set<std::string>{set_uuid(3), set_uuid(4)}));

  // A later prune takes orphans too.
  age(file_of("/vm-1/set10_0"), 2 * DAY);
  js::Object done = prune(js::Object{{"keep_last", js::Value(5)}});
  js::object_get(done, "orphans", orphans);
  EXPECT_EQ(orphans, 1);
  EXPECT_FALSE(exists(file_of("/vm-1/set10_0")));
}

}  // namespace
