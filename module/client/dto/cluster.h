// Cluster records: Cluster and its resource figures Cluster_Resource. Plain
// records; not synchronised.
#pragma once

#include "module/client/dto/resource_figures.h"
#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <string>

namespace cnware {

struct Cluster {
  std::string id;
  std::string name;
  std::string pool_id;
  std::string pool_name;
  std::string remark;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Cluster_Resource : Resource_Figures {
  // Whether the cluster is connected; JS_UNSET when CNware gave null.
  JSON_Bool connected = JSON_Bool::JS_UNSET;

  bool operator<<(const Object& obj) { return load_figures(obj, &connected); }
  void operator>>(Object& obj) const { dump_figures(obj, &connected); }
};

}  // namespace cnware
