// The backup storage service and its client over real HTTP and real files:
// block images, atomic objects, access keys, paths, concurrency, the
// catalog views, resource flags and alerts.
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/unit/host/storage/image_cases.h"

#include "host/log_capture.h"
#include "host/storage/alert.h"
#include "host/storage/catalog.h"
#include "json/read_write.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <set>

using namespace corvanta;
using namespace storage_test;
namespace js = json_spirit;

namespace {

// Fixture shared by every test below. One corvanta-backupd process and two pools serve the whole
// suite, so objects, catalog sets, resource flags and alerts written by one test stay visible to
// the later ones. That is why each test uses its own object paths, vm ids and resource uuids.
class Backupd_Test : public ::testing::Test {
 protected:
  // Runs once before the first test. If the service does not start, every test in the suite fails
  // on this assertion rather than on a confusing client error.
  static void SetUpTestSuite() {
    svc_ = new Backupd_Process();
    ASSERT_TRUE(svc_->start()) << "corvanta-backupd did not start";
    http_ = svc_->create_pool("http-pool", false);
    file_ = svc_->create_pool("file-pool", true);
    ASSERT_EQ(http_.url.compare(0, 7, "http://"), 0) << http_.url;
    ASSERT_EQ(file_.url.compare(0, 7, "file://"), 0) << file_.url;
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // Owned by the fixture and deleted in TearDownTestSuite. Tests only borrow it.
  static Backupd_Process* svc_;
  static Pool_Info http_, file_;
};
// Static members need one out-of-class definition. They start null or empty until SetUpTestSuite
// fills them.
Backupd_Process* Backupd_Test::svc_ = nullptr;
Pool_Info Backupd_Test::http_, Backupd_Test::file_;

// One raw request, for what the client library would never send.
long raw_request(const std::string& method, const std::string& url, const std::string& key,
                 bool path_as_is, const std::string& body = "") {
  // Returns the HTTP status, or 0 when the transfer itself fails, because code keeps its initial 0
  // unless curl_easy_perform succeeds. Without a key no access-key header is sent at all.
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  if (!key.empty()) h = curl_slist_append(h, ("X-Access-Key: " + key).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // With path_as_is set, curl sends "../" and "./" segments unchanged instead of squashing them.
  // Only then does the service itself see the dot segments it must refuse.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, path_as_is ? 1L : 0L);
  // The unary plus turns the captureless lambda into a plain function pointer, which curl's
  // variadic setopt needs. Returning s * n accepts and drops the whole response body.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  // A body is attached only when one is given; CUSTOMREQUEST still decides the method name. So a
  // GET can carry "{}" too, as the access-key cases do.
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return code;
}

// Names of files below dir whose name contains needle.
std::vector<std::string> find_files(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  // A directory that cannot be opened yields an empty list. Callers read that as "nothing found",
  // so a missing pool directory counts as no partial file.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat does not follow symlinks, so a symlinked directory is never descended into. A symlink
    // whose name matches is listed like a file. Returned entries are full paths built from dir,
    // not bare names.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto sub = find_files(p, needle);
      out.insert(out.end(), sub.begin(), sub.end());
    } else if (n.find(needle) != std::string::npos) {
      out.push_back(p);
    }
  }
  ::closedir(d);
  return out;
}

TEST_F(Backupd_Test, ImagesRoundTripOverHttpByteExact) {
  for (const Image_Case& c : image_cases()) {
    SCOPED_TRACE(c.name);
    // Seed 3 makes each case's disk content repeatable across runs.
    auto disk = make_disk(c.disk_size, c.fill, 3);
    auto extents = extents_of(c);
    Client_IO_Ex io;
    // The backup connects to "<pool url>/<host id>" and writes "/<vm>/<name>".
    ASSERT_TRUE(io.connect(http_.url + "/host-1", svc_->options(c.method))) << io.error();
    std::string path = std::string("/vm-7/") + c.name + compression_value_to_suffix(c.method);
    ASSERT_TRUE(write_image(io, path, disk, extents, c.block_size, 1 << 20)) << io.error();
    struct stat st;
    std::string stored = svc_->pool_dir(http_.uuid) + "/host-1" + path;
    ASSERT_EQ(::stat(stored.c_str(), &st), 0) << stored;
    // The size the client reports for the upload must equal the bytes of the stored file, found
    // under pool_dir/host-1 plus the object path.
    EXPECT_EQ(io.storage_size(), static_cast<uint64_t>(st.st_size));
    // The restore connects to the pool url and opens "<uri>/<path>".
    Client_IO_Ex rio;
    ASSERT_TRUE(rio.connect(http_.url, svc_->options())) << rio.error();
    // "host-1/" + path gives "host-1//vm-7/<name><suffix>". The read is expected to succeed with
    // that doubled slash.
    Read_Result r = read_image(rio, "host-1/" + path, c.disk_size, 4 << 20);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.pieces_ok);
    EXPECT_TRUE(r.disk == expected_disk(disk, extents));
  }
}

TEST_F(Backupd_Test, DamagedOrTruncatedObjectRefusedOverHttp) {
  // A 3 MiB random disk written as one extent with 512-byte blocks, at the pool root with no host
  // prefix.
  auto disk = make_disk(3 << 20, RANDOM, 11);
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(http_.url, svc_->options(COMPR_LZ4)));
  ASSERT_TRUE(write_image(io, "dmg/img", disk, {{0, disk.size()}}, 512));
  std::string f = svc_->pool_dir(http_.uuid) + "/dmg/img";
  std::fstream fs(f, std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites one byte at offset 1 MiB of the stored file. The error must name the object, the
  // byte offset and a mismatch.
  fs.seekp(1 << 20);
  fs.put('\x5a');
  fs.close();
  Read_Result r = read_image(io, "dmg/img", disk.size(), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("'dmg/img' at byte offset"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("mismatch"), std::string::npos) << r.error;
  // Cutting the file to 500000 bytes, below the damaged 1048576 offset, removes the altered byte.
  // The next read fails on the missing tail and must say "truncated".
  ASSERT_EQ(::truncate(f.c_str(), 500000), 0);
  r = read_image(io, "dmg/img", disk.size(), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("truncated"), std::string::npos) << r.error;
}

TEST_F(Backupd_Test, EveryRequestNeedsTheAccessKey) {
  // The list covers every route, including an unknown one. Each must answer 401 without a key and
  // with a wrong key, so the key check comes before any routing or 404.
  const std::string b = svc_->base_url;
  const std::string obj = b + "/d2/pools/v1/" + http_.uuid + "/objects/k/x";
  struct Case {
    const char* method;
    std::string url;
  } cases[] = {{"GET", b + "/d2/pools/v1"},
               {"GET", b + "/d2/pools/v1/" + http_.uuid},
               {"PUT", obj},
               {"GET", obj},
               {"DELETE", obj},
               {"POST", b + "/d2/catalog/v1/cnware/views/catalogs"},
               {"POST", b + "/d2/catalog/v1/cnware/sets"},
               {"GET", b + "/d2/r/v2/resources?uuid=r1"},
               {"POST", b + "/d2/alerts/v1"},
               {"GET", b + "/nowhere"}};
  for (auto& c : cases) {
    EXPECT_EQ(raw_request(c.method, c.url, "", false, "{}"), 401) << c.method << " " << c.url;
    EXPECT_EQ(raw_request(c.method, c.url, "wrong-key", false, "{}"), 401)
        << c.method << " " << c.url;
  }
  // The right key on the same list route gives 200. This shows the 401s above come from the key
  // alone.
  EXPECT_EQ(raw_request("GET", b + "/d2/pools/v1", svc_->key, false), 200);
  Client_IO_Ex io;
  auto opts = svc_->options();
  opts.set_access_key("wrong-key");
  // The client library reports the refused connect with the status in its error text. Later calls
  // on the unconnected stream fail as well.
  EXPECT_FALSE(io.connect(http_.url, opts));
  EXPECT_NE(io.error().find("401"), std::string::npos) << io.error();
  uint64_t size;
  EXPECT_FALSE(io.stat("k/x", size));
}

TEST_F(Backupd_Test, DotDotAndReservedNamesRefused) {
  const std::string base = svc_->base_url + "/d2/pools/v1/" + http_.uuid + "/objects/";
  // The list covers percent-encoded dot-dot in both letter cases, a literal "..", a "." segment,
  // and a name with the ".part-" prefix. That prefix is the one partial objects use, as
  // KilledWriterLeavesNoObject shows.
  for (const char* p :
       {"%2e%2e/escape", "a/%2E%2E/%2e%2e/escape", "a/../../escape", "./x", "a/.part-x"}) {
    // PUT and GET are both refused with 400. path_as_is is true so the segments reach the service
    // as written.
    EXPECT_EQ(raw_request("PUT", base + p, svc_->key, true, "data"), 400) << p;
    EXPECT_EQ(raw_request("GET", base + p, svc_->key, true), 400) << p;
  }
  // Searches the whole data tree for "escape". A PUT that slipped past the check would have left a
  // file there.
  EXPECT_TRUE(find_files(svc_->dir + "/data", "escape").empty());
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(http_.url, svc_->options()));
  // The client refuses ".." on its own before any request, and names it in the error.
  EXPECT_FALSE(io.open("../x", Client_IO_Base::MODE_WRITE));
  EXPECT_NE(io.error().find("'..'"), std::string::npos);
  EXPECT_FALSE(io.connect(http_.url + "/../other", svc_->options()));
  Client_IO_Ex fio;
  ASSERT_TRUE(fio.connect(file_.url, svc_->options()));
  // On the file pool the client must also refuse a path that climbs above the pool root.
  EXPECT_FALSE(fio.open("a/../../../x", Client_IO_Base::MODE_WRITE));
}

// A writer process killed in the middle of an object leaves nothing under
// the object's name, over http (the service drops the partial body) and on
// a file pool (the partial data keeps its temporary name).
TEST_F(Backupd_Test, KilledWriterLeavesNoObject) {
  for (const Pool_Info* pool : {&http_, &file_}) {
    SCOPED_TRACE(pool->url);
    // The put command reads the object from standard input, so the test can stop feeding it
    // mid-object.
    Child c = spawn(
        {BACKUPD_BIN, "put", pool->url, "/vm/killed.img", "--access-key-file", svc_->key_file},
        true, false);
    ASSERT_GT(c.pid, 0);
    // Twelve 1 MiB writes give the writer enough data that a partial object appears before the
    // kill.
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(::write(c.stdin_fd, block.data(), block.size()), (ssize_t)block.size());
    // Wait until the partial object exists under its temporary name.
    bool partial = false;
    // Polls up to 200 times at 20 ms, about 4 s, for the temporary ".part-" file under the pool's
    // vm directory.
    for (int i = 0; i < 200 && !partial; ++i) {
      partial = !find_files(svc_->pool_dir(pool->uuid) + "/vm", ".part-killed.img").empty();
      if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(partial);
    ::kill(c.pid, SIGKILL);
    // wait_exit reports death by a signal as 128 plus the signal number, 137 for SIGKILL. A normal
    // exit would mean the writer finished.
    EXPECT_EQ(wait_exit(c.pid), 128 + SIGKILL);
    ::close(c.stdin_fd);
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool->url, svc_->options()));
    uint64_t size = 0;
    EXPECT_FALSE(io.stat("vm/killed.img", size));
    EXPECT_FALSE(io.open("vm/killed.img", Client_IO_Base::MODE_READ));
    // Only the http pool is checked for cleanup: there the service sees the body break off and
    // removes its partial file. On the file pool the test only requires that the final name is
    // absent.
    if (pool == &http_) {
      // The service notices the broken body and discards the partial file.
      bool gone = false;
      // Polls up to 250 times at 20 ms, about 5 s, for no ".part-" file left in the directory.
      for (int i = 0; i < 250 && !gone; ++i) {
        gone = find_files(svc_->pool_dir(pool->uuid) + "/vm", ".part-").empty();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(gone);
    }
  }
}

TEST_F(Backupd_Test, EightProcessesWriteAtOnce) {
  const int N = 8;
  // Object i is SIZE + i*4099 bytes, so every writer ends at a different offset. Object 0 is
  // exactly 24 MiB and object 7 is 24 MiB + 28693.
  const size_t SIZE = 24 << 20;
  std::vector<Child> kids;
  std::vector<std::vector<char>> data;
  for (int i = 0; i < N; ++i) {
    data.push_back(make_disk(SIZE + i * 4099, RANDOM, 100 + i));
    // Even writers use the http pool and odd writers the file pool, so both transports run at
    // once.
    const Pool_Info& pool = i % 2 ? file_ : http_;
    kids.push_back(spawn({BACKUPD_BIN, "put", pool.url, "/many/obj-" + std::to_string(i),
                          "--access-key-file", svc_->key_file},
                         true, false));
    ASSERT_GT(kids.back().pid, 0);
  }
  // Feed all writers interleaved so their uploads overlap.
  for (size_t off = 0; off < SIZE + N * 4099; off += 1 << 20) {
    for (int i = 0; i < N; ++i) {
      if (kids[i].stdin_fd < 0) continue;
      // n is what remains of object i at this offset, capped at 1 MiB. At off = 24 MiB, object 0
      // has 0 left and object 7 has 28693.
      size_t n = std::min<size_t>(1 << 20, data[i].size() > off ? data[i].size() - off : 0);
      // Closing stdin is how a writer learns its object is complete, so it is closed as soon as
      // its data runs out.
      if (n == 0) {
        ::close(kids[i].stdin_fd);
        kids[i].stdin_fd = -1;
        continue;
      }
      ASSERT_EQ(::write(kids[i].stdin_fd, data[i].data() + off, n), (ssize_t)n);
    }
  }
  // The offset loop stops at 24 MiB. Objects 1 to 7 still have their last partial chunk written
  // there but never reach n == 0, so their pipes are closed here.
  for (auto& k : kids)
    if (k.stdin_fd >= 0) ::close(k.stdin_fd);
  for (int i = 0; i < N; ++i) EXPECT_EQ(wait_exit(kids[i].pid), 0) << "writer " << i;
  for (int i = 0; i < N; ++i) {
    const Pool_Info& pool = i % 2 ? file_ : http_;
    Client_IO_Ex io;
    ASSERT_TRUE(io.connect(pool.url, svc_->options()));
    ASSERT_TRUE(io.open("many/obj-" + std::to_string(i), Client_IO_Base::MODE_READ)) << io.error();
    EXPECT_EQ(io.size(), data[i].size());
    // One spare byte lets extra data show up as got larger than the object's size.
    std::vector<char> back(data[i].size() + 1);
    size_t got = 0;
    for (int64_t r; (r = io.read(back.data() + got, back.size() - got)) > 0;)
      got += static_cast<size_t>(r);
    EXPECT_EQ(got, data[i].size());
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), back.begin())) << "object " << i;
  }
}

// A set document as the CNware backup writes it (base keys plus the keys
// the module filters on).
struct Test_Set : Backup_Set {
  // Extra key the views filter on; it is written and read beside the base keys.
  std::string vm_id;
  Test_Set() : Backup_Set("cnware") {}
  void dump(js::Object& doc) const override {
    Backup_Set::dump(doc);
    doc.set("vm_id", vm_id);
  }
  // vm_id is optional: if it is absent the field keeps its value. The result is whatever the base
  // load returns.
  bool load(const js::Object& doc, std::string* error = nullptr) override {
    if (auto* v = js::object_get_str(doc, "vm_id")) vm_id = *v;
    return Backup_Set::load(doc, error);
  }
};

Test_Set make_set(const std::string& uuid, const std::string& inc, int64_t start,
                  const std::string& pool, const std::vector<std::string>& pieces) {
  Test_Set s;
  s.uuid = uuid;
  s.incarnation = inc;
  // The incarnation names the chain's full set. A set whose uuid equals its incarnation is the
  // full one, and any other is an incremental of it. make_set("set-inc1", "set-full", 2000, ...)
  // gives an incremental running from 2000 to 2010.
  s.type = uuid == inc ? "full" : "incremental";
  s.resource_uuid = "res-1";
  s.host_uuid = "host-1";
  s.uri = "host-1";
  s.vm_id = "vm-1";
  s.start_time = start;
  s.end_time = start + 10;
  for (auto& p : pieces) {
    Backup_Piece bp;
    bp.path = p;
    bp.size = 100;
    bp.object = "vol-1";
    s.pieces.push_back(bp);
  }
  s.add_storage(pool, 100, js::Object{{"code_name", js::Value("reborn")}});
  return s;
}

TEST_F(Backupd_Test, CommitThenBothViewsGiveTheChain) {
  // The pieces exist first: a set may only name stored objects.
  Client_IO_Ex io;
  // Pieces go under host-1 because each set's uri is "host-1", and the commit checks piece paths
  // below it.
  ASSERT_TRUE(io.connect(http_.url + "/host-1", svc_->options()));
  for (const char* p : {"/vm-1/full_0", "/vm-1/inc1_0", "/vm-1/inc2_0"}) {
    ASSERT_TRUE(io.open(p, Client_IO_Base::MODE_WRITE));
    ASSERT_TRUE(io.write("piece", 5));
    ASSERT_TRUE(io.close());
  }
  RESTful_Catalog_Operator cat("127.0.0.1", static_cast<uint16_t>(svc_->port), false,
                               js::Secure_String(svc_->key), -1, 5);
  // Start times 1000, 2000 and 3000 form one vm-1 chain. set-other at 2500 belongs to vm-2 and has
  // no pieces.
  Test_Set full = make_set("set-full", "set-full", 1000, http_.uuid, {"/vm-1/full_0"});
  Test_Set inc1 = make_set("set-inc1", "set-full", 2000, http_.uuid, {"/vm-1/inc1_0"});
  Test_Set inc2 = make_set("set-inc2", "set-full", 3000, http_.uuid, {"/vm-1/inc2_0"});
  Test_Set other = make_set("set-other", "set-other", 2500, http_.uuid, {});
  other.vm_id = "vm-2";
  // Committed out of order on purpose: the views order by start time.
  for (Test_Set* s : {&inc1, &full, &other, &inc2})
    ASSERT_TRUE(cat.commit(*s, true)) << cat.error();
  // Committing an identical document again is accepted.
  EXPECT_TRUE(cat.commit(inc1, true)) << "the same document again is accepted";
  Test_Set changed = inc1;
  // The same uuid with a different body is refused with 409. Log_Capture holds the logged failure
  // while it is expected.
  changed.size = 99;
  {
    Log_Capture logs;
    EXPECT_FALSE(cat.commit(changed, true));
    EXPECT_NE(cat.error().find("409"), std::string::npos) << cat.error();
  }
  // Refused because its piece was never stored, and the error names that piece.
  Test_Set missing = make_set("set-missing", "set-full", 4000, http_.uuid, {"/vm-1/never_written"});
  EXPECT_FALSE(cat.commit(missing, true));
  EXPECT_NE(cat.error().find("never_written"), std::string::npos) << cat.error();

  auto uuids = [](const js::Array& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(js::object_get_str_or_throw(r.get_obj(), "uuid"));
    return out;
  };
  js::Array rows;
  // Fetching by uuid returns the one set. Loading it and dumping it again must equal the committed
  // document, vm_id included.
  ASSERT_TRUE(
      cat.get_view("cnware", "catalogs", js::Object{{"uuid", js::Value("set-inc1")}}, rows));
  ASSERT_EQ(rows.size(), 1u);
  Test_Set back;
  ASSERT_TRUE(back.load(rows.back().get_obj()));
  js::Object a, b;
  inc1.dump(a);
  back.dump(b);
  EXPECT_EQ(a, b) << "the document comes back whole";
  EXPECT_EQ(js::object_get_str_or_throw(rows.back().get_obj(), "vm_id"), "vm-1");

  // The base-set lookup of an incremental backup.
  rows.clear();
  // res-1, host-1 and vm-1 match the three chain sets. Descending start time with limit 1 keeps
  // only set-inc2, at 3000.
  ASSERT_TRUE(cat.get_view("cnware", "catalogs",
                           js::Object{{"resource_uuid", js::Value("res-1")},
                                      {"host_uuid", js::Value("host-1")},
                                      {"vm_id", js::Value("vm-1")},
                                      {"order", js::Value("desc")},
                                      {"sort", js::Value("backup_start_time")},
                                      {"limit", js::Value(1)}},
                           rows));
  EXPECT_EQ(uuids(rows), std::vector<std::string>({"set-inc2"}));
  rows.clear();
  ASSERT_TRUE(cat.get_view("cnware", "catalogs",
                           js::Object{{"vm_id", js::Value("vm-1")},
                                      {"sort", js::Value("backup_start_time")},
                                      {"order", js::Value("asc")}},
                           rows));
  EXPECT_EQ(uuids(rows), std::vector<std::string>({"set-full", "set-inc1", "set-inc2"}));
  rows.clear();
  // Matches exact start time 2500: set-other, even though it is the only vm-2 set.
  ASSERT_TRUE(
      cat.get_view("cnware", "catalogs", js::Object{{"backup_start_time", js::Value(2500)}}, rows));
  EXPECT_EQ(uuids(rows), std::vector<std::string>({"set-other"}));

  struct Restore {
    const char* set;
    std::vector<std::string> chain;
  } restores[] = {{"set-full", {"set-full"}},
                  {"set-inc1", {"set-full", "set-inc1"}},
                  {"set-inc2", {"set-full", "set-inc1", "set-inc2"}}};
  for (auto& r : restores) {
    rows.clear();
    // The restore view returns the full set followed by every incremental up to the requested one,
    // in start order.
    ASSERT_TRUE(cat.get_view("cnware", "restore",
                             js::Object{{"resource_uuid", js::Value("res-1")},
                                        {"vm_id", js::Value("vm-1")},
                                        {"set_uuid", js::Value(r.set)}},
                             rows))
        << cat.error();
    EXPECT_EQ(uuids(rows), r.chain) << r.set;
  }
  Log_Capture logs;
  rows.clear();
  // A vm_id that does not own the requested set gives no chain.
  EXPECT_FALSE(cat.get_view("cnware", "restore",
                            js::Object{{"resource_uuid", js::Value("res-1")},
                                       {"vm_id", js::Value("vm-9")},
                                       {"set_uuid", js::Value("set-inc1")}},
                            rows));
  // A sort value outside the accepted keys is refused with 400, not passed on.
  EXPECT_FALSE(cat.get_view("cnware", "catalogs", js::Object{{"sort", js::Value("x') --")}}, rows));
  EXPECT_NE(cat.error().find("400"), std::string::npos);
  // An incremental whose full set is not in the catalog is refused, never a partial chain.
  Test_Set orphan = make_set("set-orphan", "set-gone", 5000, http_.uuid, {});
  // The orphan's incarnation "set-gone" was never committed. The commit still succeeds because it
  // names no pieces, but its restore must fail as a broken chain.
  ASSERT_TRUE(cat.commit(orphan, true));
  EXPECT_FALSE(cat.get_view("cnware", "restore",
                            js::Object{{"resource_uuid", js::Value("res-1")},
                                       {"vm_id", js::Value("vm-1")},
                                       {"set_uuid", js::Value("set-orphan")}},
                            rows));
  EXPECT_NE(cat.error().find("broken"), std::string::npos) << cat.error();
  // Another group sees none of these sets.
  rows.clear();
  // Sets are kept per group: "other" sees none of the cnware sets.
  ASSERT_TRUE(cat.get_view("other", "catalogs", js::Object{}, rows));
  EXPECT_TRUE(rows.empty());
}

// A set may only name regular objects stored in its pool, whatever else the
// document holds; documents too deep to be answered again are refused, and
// the views stay whole afterwards.
TEST_F(Backupd_Test, CatalogRefusesWhatItCouldNotGiveBack) {
  Client_IO_Ex io;
  ASSERT_TRUE(io.connect(http_.url + "/host-1", svc_->options()));
  ASSERT_TRUE(io.open("/vm-7/disk_0", Client_IO_Base::MODE_WRITE));
  ASSERT_TRUE(io.write("piece", 5));
  ASSERT_TRUE(io.close());
  // Builds raw documents that Test_Set would never produce. storages is left out entirely when a
  // null Value is passed.
  auto doc = [&](const std::string& uuid, js::Value storages, const std::string& path) {
    js::Object d{{"uuid", js::Value(uuid)},
                 {"uri", js::Value("host-1")},
                 {"vm_id", js::Value("vm-7")},
                 {"pieces", js::Array{js::Object{{"path", js::Value(path)}}}}};
    if (!storages.is_null()) d.set("storages", storages);
    return d;
  };
  js::Value pool = js::Array{js::Object{{"pool_uuid", js::Value(http_.uuid)}}};
  js::Value deep = js::Object();
  // The loop yields MAX_INPUT_DEPTH + 1 nested objects. Placed under "extra" it sits one level
  // deeper still, past the limit the service reports.
  for (int i = 0; i < js::MAX_INPUT_DEPTH; ++i) deep = js::Object{{"k", deep}};
  js::Object too_deep = doc("s-deep", pool, "/vm-7/disk_0");
  too_deep.set("extra", deep);
  struct Case {
    const char* what;
    js::Object body;
    long status;
    const char* says;
  } cases[] = {
      {"pieces without storages", doc("s1", js::Value(), "/vm-7/disk_0"), 400, "no storage pool"},
      {"pieces with empty storages", doc("s2", js::Array{}, "/vm-7/disk_0"), 400,
       "no storage pool"},
      {"an empty path", doc("s3", pool, ""), 400, "empty"},
      {"a path of slashes", doc("s4", pool, "//"), 400, "empty"},
      {"a directory", doc("s5", pool, "/vm-7"), 409, "not a stored object"},
      {"a piece never written", doc("s6", pool, "/vm-7/disk_9"), 409, "is not stored"},
      {"a document nested too deep", too_deep, 400, "nesting deeper than 96"},
  };
  // A JSON client to the service, used for raw posts whose status and error text are checked.
  auto c = svc_->client();
  for (const Case& k : cases) {
    js::Value answer;
    long status = 0;
    // "/vm-7" exists as a directory because disk_0 was written inside it. It must still be refused
    // with 409, since only regular objects count as pieces.
    EXPECT_FALSE(c->post("/d2/catalog/v1/cnware/sets", k.body, &answer, &status)) << k.what;
    EXPECT_EQ(status, k.status) << k.what;
    EXPECT_NE(c->error().find(k.says), std::string::npos) << k.what << ": " << c->error();
  }
  js::Value answer;
  // The valid document is accepted. It is the only row vm-7 should have afterwards.
  ASSERT_TRUE(c->post("/d2/catalog/v1/cnware/sets", doc("s-ok", pool, "/vm-7/disk_0"), &answer));
  js::Object deep_alert{{"kind", js::Value("job")}, {"extra", deep}};
  long status = 0;
  EXPECT_FALSE(c->post("/d2/alerts/v1", deep_alert, &answer, &status));
  EXPECT_EQ(status, 400);
  // Exactly one vm-7 row shows that none of the refused documents left a row behind.
  ASSERT_TRUE(c->post("/d2/catalog/v1/cnware/views/catalogs",
                      js::Object{{"vm_id", js::Value("vm-7")}}, &answer));
  const js::Array* rows = js::object_get_array(answer.get_obj(), "rows");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(js::object_get_str_or_throw(rows->front().get_obj(), "uuid"), "s-ok");
  ASSERT_TRUE(c->get("/d2/alerts/v1", js::Object{}, &answer));

  // The catalog is the service's own.
  struct stat st;
  // Mode 0600 gives read and write to the owner only.
  ASSERT_EQ(::stat((svc_->dir + "/data/catalog.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Backupd_Test, ResourceFlagsAnswerRows) {
  auto c = svc_->client();
  js::Value answer;
  // An unknown resource answers with empty rows, not an error.
  ASSERT_TRUE(c->get("/d2/r/v2/resources", js::Object{{"uuid", js::Value("res-p")}}, &answer));
  EXPECT_EQ(js::write(answer), R"({"rows":[]})");
  ASSERT_TRUE(c->put("/d2/r/v2/resources/res-p", js::Object{{"flags", js::Array{"protected", "x"}}},
                     nullptr));
  // Query values are percent-encoded: space becomes %20 and '&' becomes %26, so a uuid cannot
  // split the query.
  ASSERT_TRUE(Upstream_JSON_RESTful_Client::encode_query(
                  js::Object{{"uuid", js::Value("a b&c")}}) == "uuid=a%20b%26c");
  ASSERT_TRUE(c->get("/d2/r/v2/resources", js::Object{{"uuid", js::Value("res-p")}}, &answer));
  // Flags come back as given, with the keys written in the order shown.
  EXPECT_EQ(js::write(answer), R"({"rows":[{"flags":["protected","x"],"uuid":"res-p"}]})");
  // The admin command sets flags too (none clears them).
  Child k = spawn(
      {BACKUPD_BIN, "flags", "res-p", "--url", svc_->base_url, "--access-key-file", svc_->key_file},
      false, false);
  // Run with no flag arguments, the admin command clears the flags, as the next read shows.
  EXPECT_EQ(wait_exit(k.pid), 0);
  ASSERT_TRUE(c->get("/d2/r/v2/resources", js::Object{{"uuid", js::Value("res-p")}}, &answer));
  EXPECT_EQ(js::write(answer), R"({"rows":[{"flags":[],"uuid":"res-p"}]})");
  long status = 0;
  // A flag that is not a string is refused with 400.
  EXPECT_FALSE(
      c->put("/d2/r/v2/resources/res-p", js::Object{{"flags", js::Array{1}}}, nullptr, &status));
  EXPECT_EQ(status, 400);
}

TEST_F(Backupd_Test, AlertsAreStoredAndListed) {
  RESTful_Alert_Client alerts;
  ASSERT_TRUE(alerts.init("127.0.0.1", static_cast<uint16_t>(svc_->port), false,
                          js::Secure_String(svc_->key), -1, -1));
  std::vector<std::thread> threads;
  // Four threads share one alert client, so concurrent sends must each be stored.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      EXPECT_TRUE(alerts.send_alert(0x70000031f0000005ull,
                                    js::Array{"vm-" + std::to_string(i), "snap"}, 3, "h", "r", "d",
                                    "j", 100, 0, 1));
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(alerts.send_job_alert(5, 20, 0, js::Object{{"vms", js::Array{"a"}}},
                                    js::Object{{"def_id", js::Value("d")}}));
  js::Value answer;
  ASSERT_TRUE(
      svc_->client()->get("/d2/alerts/v1", js::Object{{"kind", js::Value("servant")}}, &answer));
  const js::Array& rows = js::object_get_array_or_throw(answer.get_obj(), "rows");
  // Exactly four servant alerts assumes no other test stored one in this shared service.
  ASSERT_EQ(rows.size(), 4u);
  const js::Object& a = rows[0].get_obj();
  EXPECT_EQ(js::object_get_int_or_throw(a, "level"), 7);
  EXPECT_EQ(js::object_get_int_or_throw(a, "code"), 5);
  EXPECT_EQ(js::object_get_uint64_or_throw(a, "alert_id"), 0x70000031f0000005ull);
  EXPECT_EQ(js::object_get_array_or_throw(a, "params").size(), 2u);
  ASSERT_TRUE(
      svc_->client()->get("/d2/alerts/v1", js::Object{{"kind", js::Value("job")}}, &answer));
  // One job alert: the deeply nested "job" alert from CatalogRefusesWhatItCouldNotGiveBack was
  // refused and added none.
  ASSERT_EQ(js::object_get_array_or_throw(answer.get_obj(), "rows").size(), 1u);
  // split_alert_id takes level, facility, module and code out of one 64-bit id. The expected
  // values are those of this id.
  auto p = split_alert_id(0x50000031f000000bull);
  EXPECT_EQ(p.level, 5);
  EXPECT_EQ(p.facility, 3);
  EXPECT_EQ(p.module, 31);
  EXPECT_EQ(p.code, 11);
}

TEST_F(Backupd_Test, PoolInformationBothVariants) {
  std::unique_ptr<JSON_RESTful_Client> rest = svc_->rest_client();
  Pool_Info info;
  ASSERT_TRUE(get_pool_info(*rest, http_.uuid, "dev", info, false, 5, nullptr, true, nullptr,
                            nullptr, false));
  // The retry time passed to get_pool_info, 5, applies only to that call. The client's own setting
  // is still 0 afterwards.
  EXPECT_EQ(rest->retry_time(), 0);  // the call's retry time was its own
  EXPECT_EQ(info.url, http_.url);
  EXPECT_EQ(info.name, "http-pool");
  // The variant without a client uses the Upstream singleton, so its url and key must be set
  // first.
  Upstream_JSON_RESTful_Client::instance().reset_url(svc_->base_url);
  Upstream_JSON_RESTful_Client::instance().set_access_key(js::Secure_String(svc_->key));
  ASSERT_TRUE(
      get_pool_info(file_.uuid, "", info, false, 5, nullptr, true, nullptr, nullptr, false));
  EXPECT_EQ(info.url, file_.url);
  std::string err;
  Log_Capture logs;
  // Passing 0 where the calls above pass 5 makes the unknown pool fail at once. The error carries
  // 404 and the log names the pool.
  EXPECT_FALSE(get_pool_info(*rest, "no-such-pool", "", info, false, 0, &err));
  EXPECT_NE(err.find("404"), std::string::npos) << err;
  EXPECT_TRUE(logs.contains("no-such-pool"));
}

}  // namespace
