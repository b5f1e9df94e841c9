// Ceph_Conf: how to reach one Ceph cluster (the user name and the client
// options: "mon_host", "key", "auth_*_required" and a store's extended
// attributes); Ceph_Stor_Conf maps a CNware storage store id to it. Plain
// data.
#pragma once

#include "json/json_spirit.h"

#include <map>
#include <string>

namespace cnware {

struct Ceph_Conf {
  std::string client_id;
  json_spirit::Object conf;
};

using Ceph_Stor_Conf = std::map<std::string, Ceph_Conf>;

}  // namespace cnware
