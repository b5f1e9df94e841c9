/*
 * Finds, once per process, a Ceph cluster for the integration tests. A non-empty
 * CORVANTA_CEPH_SKIP gives a skip reason, and a non-empty CORVANTA_CEPH_CONF names a client
 * settings file to load. Otherwise, when CORVANTA_SOURCE_DIR is set, the source tree's
 * scripts/ceph brings up a cluster under a fresh temporary directory. Test_Cluster::get caches
 * find_cluster's result in a function-local static, so the script runs at most once. A started
 * cluster's directory is kept in started_root, and stop_started, registered with atexit, takes
 * that cluster down and deletes the directory.
 */
#include "tests/integration/ceph/test_cluster.h"

#include "json/json_spirit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace corvanta {

namespace {

// Empty when no cluster was started here, and stop_started then does nothing.
std::string started_root;  // the temporary directory of a cluster started here

void stop_started() {
  if (started_root.empty()) return;
  const char* src = getenv("CORVANTA_SOURCE_DIR");
  // The down action and the rm are joined with ';', so the temporary tree is removed even when
  // down fails; without CORVANTA_SOURCE_DIR the script path is taken relative to the current
  // directory.
  std::string cmd = "bash '" + std::string(src ? src : ".") + "/scripts/ceph' down '" +
                    started_root + "/cluster' --quiet >/dev/null 2>&1; rm -rf '" + started_root +
                    "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not stop the Ceph test cluster\n");
  // Cleared so that a second call does nothing.
  started_root.clear();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  // A missing or unreadable file gives an empty string, which the JSON reader in load_client then
  // rejects.
  ss << in.rdbuf();
  return ss.str();
}

std::string last_line(const std::string& text) {
  // Trailing newlines are dropped first, so "a\nb\n\n" gives "b"; text with no newline comes back
  // whole.
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// On any failure this returns false with skip_reason set and ready left false; user falls back to
// admin and pool to rbd when absent or empty.
bool load_client(const std::string& path, Test_Cluster& c) {
  json_spirit::Value v;
  std::string error;
  if (!json_spirit::read(read_file(path), v, &error) || v.type() != json_spirit::obj_type) {
    c.skip_reason = "cannot read Ceph client settings '" + path + "': " + error;
    return false;
  }
  const auto& o = v.get_obj();
  if (!json_spirit::object_get(o, "mon_host", c.mon_host) ||
      !json_spirit::object_get(o, "key", c.key)) {
    c.skip_reason = "Ceph client settings '" + path + "' lack mon_host or key";
    return false;
  }
  json_spirit::object_get(o, "user", c.user);
  json_spirit::object_get(o, "pool", c.pool);
  json_spirit::object_get(o, "conf", c.conf);
  if (c.user.empty()) c.user = "admin";
  if (c.pool.empty()) c.pool = "rbd";
  c.ready = true;
  return true;
}

Test_Cluster find_cluster() {
  Test_Cluster c;
  if (const char* skip = getenv("CORVANTA_CEPH_SKIP"); skip && *skip) {
    c.skip_reason = std::string("Ceph is not available: ") + skip;
    return c;
  }
  if (const char* conf = getenv("CORVANTA_CEPH_CONF"); conf && *conf) {
    load_client(conf, c);
    return c;
  }
  const char* src = getenv("CORVANTA_SOURCE_DIR");
  if (!src) {
    c.skip_reason = "no Ceph cluster: CORVANTA_CEPH_CONF and CORVANTA_SOURCE_DIR are unset";
    return c;
  }
  // mkdtemp replaces the X's in place, so tmpl holds the created directory's name afterwards.
  char tmpl[] = "/tmp/corvanta-ceph-XXXXXX";
  if (!mkdtemp(tmpl)) {
    c.skip_reason = "cannot make a directory for a Ceph cluster";
    return c;
  }
  std::string dir = tmpl;
  std::string cmd = "bash '" + std::string(src) + "/scripts/ceph' up '" + dir +
                    "/cluster' --quiet >/dev/null 2>'" + dir + "/up.err'";
  int rc = system(cmd.c_str());
  // Recorded and registered for cleanup even when up failed, so a half-started cluster is still
  // taken down at exit.
  started_root = dir;
  std::atexit(stop_started);
  if (rc != 0) {
    c.skip_reason = "the Ceph test cluster did not start: " + last_line(read_file(dir + "/up.err"));
    return c;
  }
  load_client(dir + "/cluster/client.json", c);
  return c;
}

}  // namespace

const Test_Cluster& Test_Cluster::get() {
  static Test_Cluster cluster = find_cluster();
  return cluster;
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
  // Gives pool/prefix-pid-n with n counting up across calls in this process; e.g. the third call
  // with prefix img in process 4711 and pool rbd gives rbd/img-4711-3.
  return pool + "/" + prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

}  // namespace corvanta
