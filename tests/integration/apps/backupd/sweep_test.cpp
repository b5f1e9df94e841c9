// Temporaries of writers that died: real writer processes (corvanta-backupd
// put) and a real service, killed with SIGKILL; the service sweeps what they
// left at its next start and on "gc", and never a live writer's file.
#include "tests/integration/apps/backupd/backupd_process.h"

#include "json/read_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvanta;
using namespace storage_test;
namespace fs = std::filesystem;
namespace js = json_spirit;

namespace {

// Deterministic bytes of a writer's object.
std::string bytes_of(const std::string& name, size_t n) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(std::hash<std::string>()(name)) | 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A "put" process writing name into a pool, its first bytes stored in its
// temporary file.
struct Writer {
  Child child;
  std::string name, data, temp;
  size_t sent = 0;

  bool send(size_t n) {
    n = std::min(n, data.size() - sent);
    if (::write(child.stdin_fd, data.data() + sent, n) != static_cast<ssize_t>(n)) return false;
    sent += n;
    return true;
  }
  // Sends the rest and closes standard input: the writer commits and exits.
  int finish() {
    if (!send(data.size())) return -1;
    ::close(child.stdin_fd);
    child.stdin_fd = -1;
    return wait_exit(child.pid);
  }
  void kill_now() {
    ::kill(child.pid, SIGKILL);
    wait_exit(child.pid);
    ::close(child.stdin_fd);
    child.stdin_fd = -1;
  }
};

// The temporary of object "w/<name>" in a pool directory, "" while there is none.
std::string temp_of(const std::string& pool_dir, const std::string& name) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(pool_dir + "/w", ec))
    if (e.path().filename().string().rfind(".part-" + name + "-", 0) == 0) return e.path();
  return "";
}

Writer start_writer(const Backupd_Process& svc, const Pool_Info& pool, const std::string& name) {
  Writer w;
  w.name = name;
  w.data = bytes_of(name, 12 << 20);
  w.child = spawn({BACKUPD_BIN, "put", pool.url, "w/" + name, "--access-key-file", svc.key_file},
                  true, false);
  // Enough that whole buffers of the stored file (4 MiB for an upload to
  // the service) reach the disk.
  w.send(10 << 20);
  // Wait until the writer has stored what it will before more comes (the
  // http client holds back part of it), so that the age the test gives the
  // file stays.
  uint64_t size = 0;
  std::error_code ec;
  for (int i = 0, same = 0; i < 500 && same < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (w.temp.empty()) w.temp = temp_of(svc.pool_dir(pool.uuid), name);
    uint64_t now = w.temp.empty() ? 0 : fs::file_size(w.temp, ec);
    same = now > 0 && now == size ? same + 1 : 0;
    size = now;
  }
  EXPECT_GT(size, 1u << 20) << name;
  return w;
}

void age(const std::string& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// The object as stored, read back through its pool.
std::string stored(const Backupd_Process& svc, const Pool_Info& pool, const std::string& name) {
  Client_IO_Ex io;
  if (!io.connect(pool.url, svc.options()) || !io.open("w/" + name, Client_IO_Base::MODE_READ))
    return "(unreadable: " + io.error() + ")";
  std::string out(io.size(), '\0');
  size_t got = 0;
  for (int64_t r; got < out.size() && (r = io.read(&out[got], out.size() - got)) > 0;)
    got += static_cast<size_t>(r);
  out.resize(got);
  return out;
}

// Runs an admin command; its exit code, its standard output in out.
int run_command(std::vector<std::string> args, std::string& out) {
  test_support::Process_Options o;
  o.args = std::move(args);
  test_support::Command_Result r = test_support::run_command(o);
  out = r.output;
  return r.exit_code;
}

TEST(Sweep, DeadWritersTemporariesGoAtStartLiveOneStays) {
  Backupd_Process svc;
  ASSERT_TRUE(svc.start());
  Pool_Info direct = svc.create_pool("direct", true), http = svc.create_pool("http", false);
  // A client writing straight into a file pool dies; so does the service in
  // the middle of an upload it was storing.
  Writer dead_client = start_writer(svc, direct, "dead-client");
  Writer cut_upload = start_writer(svc, http, "cut-upload");
  Writer live = start_writer(svc, direct, "live");
  for (Writer* w : {&dead_client, &cut_upload, &live}) ASSERT_FALSE(w->temp.empty()) << w->name;
  dead_client.kill_now();
  svc.kill_service(SIGKILL);
  cut_upload.kill_now();
  uint64_t dead_bytes = fs::file_size(dead_client.temp) + fs::file_size(cut_upload.temp);
  for (Writer* w : {&dead_client, &cut_upload, &live}) age(w->temp, std::chrono::hours(2));

  ASSERT_TRUE(svc.start());
  EXPECT_FALSE(fs::exists(dead_client.temp));
  EXPECT_FALSE(fs::exists(cut_upload.temp));
  EXPECT_TRUE(fs::exists(live.temp));
  std::stringstream log;
  log << std::ifstream(svc.dir + "/backupd.log").rdbuf();
  EXPECT_NE(log.str().find("removed 2 temporary files (" + std::to_string(dead_bytes) + " bytes)"),
            std::string::npos)
      << log.str();
  ASSERT_EQ(live.finish(), 0);
  EXPECT_TRUE(stored(svc, direct, "live") == live.data);
}

TEST(Sweep, GcTakesDeadWritersFilesOnly) {
  Backupd_Process svc;
  ASSERT_TRUE(svc.start());
  Pool_Info direct = svc.create_pool("direct", true), http = svc.create_pool("http", false);
  struct Case {
    const char* name;
    const Pool_Info* pool;
    bool killed;
    std::chrono::seconds age;
    bool removed;  // by the default gc
    Writer w;
  } cases[] = {
      {"dead-old", &direct, true, std::chrono::hours(2), true, {}},
      {"dead-young", &direct, true, std::chrono::seconds(120), false, {}},
      {"live-file-pool", &direct, false, std::chrono::hours(5), false, {}},
      {"live-upload", &http, false, std::chrono::hours(5), false, {}},
  };
  uint64_t dead_bytes = 0;
  for (auto& c : cases) {
    c.w = start_writer(svc, *c.pool, c.name);
    ASSERT_FALSE(c.w.temp.empty()) << c.name;
    if (c.killed) c.w.kill_now();
    age(c.w.temp, c.age);
    if (c.removed) dead_bytes += fs::file_size(c.w.temp);
  }
  const std::vector<std::string> gc = {BACKUPD_BIN,         "gc",         "--url", svc.base_url,
                                       "--access-key-file", svc.key_file, "--json"};
  std::string out;
  ASSERT_EQ(run_command(gc, out), 0);
  js::Value answer;
  ASSERT_TRUE(js::read(out, answer)) << out;
  EXPECT_EQ(js::write(answer), js::write(js::Object{{"removed", js::Value(uint64_t(1))},
                                                    {"bytes", js::Value(dead_bytes)},
                                                    {"live", js::Value(uint64_t(2))},
                                                    {"failed", js::Value(uint64_t(0))},
                                                    {"orphans", js::Value(uint64_t(0))},
                                                    {"orphan_bytes", js::Value(uint64_t(0))}}));
  for (auto& c : cases) EXPECT_EQ(fs::exists(c.w.temp), !c.removed) << c.name;

  // A shorter age takes the young dead file too; never the live ones.
  auto shorter = gc;
  shorter.insert(shorter.end(), {"--older-than", "60"});
  ASSERT_EQ(run_command(shorter, out), 0);
  for (auto& c : cases) EXPECT_EQ(fs::exists(c.w.temp), !c.killed) << c.name;
  for (auto& c : cases) {
    if (c.killed) continue;
    ASSERT_EQ(c.w.finish(), 0) << c.name;
    EXPECT_TRUE(stored(svc, *c.pool, c.name) == c.w.data) << c.name;
  }

  // Ages a writer that has not locked its file yet might have, or no number.
  for (auto& bad : {std::make_pair("59", 1), {"-5", 2}, {"soon", 2}, {"", 2}}) {
    auto args = gc;
    args.insert(args.end(), {"--older-than", bad.first});
    EXPECT_EQ(run_command(args, out), bad.second) << bad.first;
  }
}

}  // namespace
