// Volumes of DISTRIBUTE pools as RBD images of a Ceph cluster (through the
// ceph:: layer), when the simulator is given a cluster. A volume's image is
// named by Volume_Ref::image ("pool/image"); internal snapshots are RBD
// snapshots of the same name; copies are full, sparse copies of a temporary
// snapshot. Thread-safe: every call borrows a connection of its own.
#pragma once

#include "apps/cnware-sim/volume_store.h"
#include "json/value.h"

#include <memory>
#include <string>

namespace cnware_sim {

// Where the cluster is, in the shape of the client.json that scripts/ceph
// writes: {"mon_host", "user", "key", "pool", "options"}; "options" holds
// further Ceph options (time-outs and the like), "pool" the RBD pool of new
// volumes (default "rbd"), "user" defaults to "admin".
struct Ceph_Settings {
  std::string mon_host;
  std::string user = "admin";
  std::string key;
  std::string pool = "rbd";
  json_spirit::Object options;

  // False with err when mon_host is missing or a field has the wrong type.
  static bool from_json(const json_spirit::Object& o, Ceph_Settings& out, std::string& err);
  json_spirit::Object to_json() const;
  // The options a ceph::Ceph_Client is built from: mon_host, key, cephx
  // (none without a key), finite time-outs, then the extra options.
  json_spirit::Object client_options() const;
};

// A store over the cluster, checked by one connection; null with err when
// the cluster cannot be reached or this build has no Ceph client.
std::unique_ptr<Volume_Store> make_rbd_store(const Ceph_Settings& settings, std::string& err);

}  // namespace cnware_sim
