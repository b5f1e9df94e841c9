// The Ceph cluster that tests and benchmarks of this process use.
//
// Test_Cluster::get() finds it once per process: the cluster whose client
// settings CORVANTA_CEPH_CONF names (DIR/client.json written by
// "scripts/ceph up DIR"; scripts/test starts one for the whole run), else a
// cluster started now (start()). Where no cluster can be had, ready is false
// and skip_reason says why (CORVANTA_CEPH_SKIP, set by scripts/test when the
// cluster would not start, is taken as that reason). Thread-safe.
#pragma once

#include "json/value.h"

#include <string>
#include <vector>

namespace corvanta {

struct Test_Cluster {
  bool ready = false;
  std::string skip_reason;
  std::string mon_host;
  std::string user;
  std::string key;
  std::string pool;
  std::string conf;         // ceph.conf of the cluster, for the ceph and rbd tools
  std::string dir;          // where start() runs it; "" for a cluster given
  std::string client_json;  // the client settings file (for cnware-sim --ceph-conf)

  static const Test_Cluster& get();
  // The cluster whose client settings (client.json) are in path.
  static Test_Cluster load(const std::string& path);
  // Starts a cluster with "scripts/ceph up DIR up_options..." in a fresh
  // temporary directory; it is stopped and removed when the process exits.
  static Test_Cluster start(const std::vector<std::string>& up_options = {});
  // Client options for ceph::Ceph_Client: mon_host, key, cephx everywhere,
  // short time-outs.
  json_spirit::Object options() const;
  // A fresh image name in pool: "pool/<prefix>-<pid>-<n>".
  std::string unique_image(const std::string& prefix) const;
};

}  // namespace corvanta

// Skips the current test when no cluster is available.
#define CEPH_TEST_CLUSTER_OR_SKIP(var)                                   \
  const ::corvanta::Test_Cluster& var = ::corvanta::Test_Cluster::get(); \
  if (!var.ready) GTEST_SKIP() << var.skip_reason
