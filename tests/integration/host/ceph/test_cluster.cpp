/*
 * Finds, once per process, a Ceph cluster for the integration tests, from a skip reason, from a
 * client settings file, or by starting one with scripts/ceph. Test_Cluster::get caches
 * find_cluster's result in a function-local static. load reads mon_host and key, which are
 * required, plus optional user, pool and conf from a JSON object. start runs the script's up
 * action under a new Temp_Root and then calls load on the client.json it leaves. Every root that
 * start makes is kept in started under started_mutex, and stop_started, registered with atexit on
 * the first start, runs the down action for each of them.
 */
#include "tests/integration/host/ceph/test_cluster.h"

#include "json/json_spirit.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvanta {

namespace {

// The script path is fixed by CORVANTA_SOURCE_DIR_FOR_TESTS, so no environment variable is needed
// to find it.
const std::string CEPH_SCRIPT = std::string(CORVANTA_SOURCE_DIR_FOR_TESTS) + "/scripts/ceph";

// Directories of the clusters started here, stopped at exit.
std::mutex started_mutex;
// Created on the first start together with registering stop_started, so it exists whenever
// stop_started runs.
std::vector<std::unique_ptr<test_support::Temp_Root>>* started = nullptr;

void stop_started() {
  std::lock_guard<std::mutex> lock(started_mutex);
  for (auto& root : *started) {
    auto r =
        test_support::run_command({"bash", CEPH_SCRIPT, "down", root->file("cluster"), "--quiet"});
    if (r.exit_code != 0)
      fprintf(stderr, "could not stop the Ceph test cluster: %s", r.output.c_str());
  }
  delete started;
  // Reset so that start can create a fresh vector if it is called again.
  started = nullptr;
}

std::string last_line(const std::string& text) {
  // Trailing newlines are dropped first, so "x\ny\n" gives "y"; text with no newline comes back
  // whole.
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

Test_Cluster find_cluster() {
  // Checked in order: a non-empty skip variable wins, then a non-empty settings file, and only
  // then is a cluster started.
  if (const char* skip = getenv("CORVANTA_CEPH_SKIP"); skip && *skip) {
    Test_Cluster c;
    c.skip_reason = std::string("Ceph is not available: ") + skip;
    return c;
  }
  if (const char* conf = getenv("CORVANTA_CEPH_CONF"); conf && *conf)
    return Test_Cluster::load(conf);
  return Test_Cluster::start();
}

}  // namespace

const Test_Cluster& Test_Cluster::get() {
  static Test_Cluster cluster = find_cluster();
  return cluster;
}

Test_Cluster Test_Cluster::load(const std::string& path) {
  Test_Cluster c;
  // Kept even when loading fails, so the file that was tried stays known.
  c.client_json = path;
  json_spirit::Value v;
  std::string error;
  if (!json_spirit::read(test_support::read_file(path), v, &error) ||
      v.type() != json_spirit::obj_type) {
    c.skip_reason = "cannot read Ceph client settings '" + path + "': " + error;
    return c;
  }
  const auto& o = v.get_obj();
  if (!json_spirit::object_get(o, "mon_host", c.mon_host) ||
      !json_spirit::object_get(o, "key", c.key)) {
    c.skip_reason = "Ceph client settings '" + path + "' lack mon_host or key";
    return c;
  }
  json_spirit::object_get(o, "user", c.user);
  json_spirit::object_get(o, "pool", c.pool);
  json_spirit::object_get(o, "conf", c.conf);
  // User falls back to admin and pool to rbd when absent or empty.
  if (c.user.empty()) c.user = "admin";
  if (c.pool.empty()) c.pool = "rbd";
  c.ready = true;
  return c;
}

Test_Cluster Test_Cluster::start(const std::vector<std::string>& up_options) {
  Test_Cluster c;
  auto root = std::make_unique<test_support::Temp_Root>("corvanta-ceph");
  test_support::Process_Options o;
  o.args = {"bash", CEPH_SCRIPT, "up", root->file("cluster"), "--quiet"};
  // Extra options are appended after --quiet, so the script sees them last.
  o.args.insert(o.args.end(), up_options.begin(), up_options.end());
  o.out = test_support::Output::DISCARD;
  // stderr goes to up.err, whose last line becomes the skip reason if the start fails.
  o.err = test_support::Output::file(root->file("up.err"));
  test_support::Command_Result up = test_support::run_command(o);
  std::string dir = root->file("cluster"), up_err = root->read("up.err");
  if (up_err.empty()) up_err = up.output;  // it could not run at all
  {
    std::lock_guard<std::mutex> lock(started_mutex);
    if (!started) {
      started = new std::vector<std::unique_ptr<test_support::Temp_Root>>;
      std::atexit(stop_started);
    }
    // The root is kept even when up failed, so a half-started cluster is still taken down at exit.
    started->push_back(std::move(root));
  }
  if (up.exit_code != 0) {
    c.skip_reason = "the Ceph test cluster did not start: " + last_line(up_err);
    return c;
  }
  c = load(dir + "/client.json");
  // Set after the assignment, because load returns a fresh object that replaces the whole of c,
  // dir included.
  c.dir = dir;
  return c;
}

json_spirit::Object Test_Cluster::options() const {
  json_spirit::Object o;
  o.set("mon_host", mon_host);
  o.set("key", json_spirit::Secure_String(key));
  o.set("auth_cluster_required", "cephx");
  o.set("auth_service_required", "cephx");
  o.set("auth_client_required", "cephx");
  o.set("client_mount_timeout", "10");
  return o;
}

std::string Test_Cluster::unique_image(const std::string& prefix) const {
  static std::atomic<int> n{0};
  // Gives pool/prefix-pid-n with n counting up across calls in this process; e.g. the second call
  // with prefix img in process 12 and pool rbd gives rbd/img-12-2.
  return pool + "/" + prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

}  // namespace corvanta
