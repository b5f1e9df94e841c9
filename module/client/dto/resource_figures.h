// Resource_Figures: the CPU, memory and storage figures that CNware reports
// for a cluster (Cluster_Resource) or a host (Host_Resource). Plain record;
// not synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

namespace cnware {

struct Resource_Figures {
  double cpu = 0;
  double cpu_rate = 0;
  double used_cpu = 0;
  double memory = 0;
  double memory_rate = 0;
  double used_memory = 0;  // key "usedMem"
  double storage = 0;
  double storage_rate = 0;
  double used_storage = 0;  // key "useStorage"

 protected:
  // Every figure is required. When connected is given, the tri-state
  // "connected" is read first.
  bool load_figures(const Object& obj, JSON_Bool* connected);
  // Writes the figures, then "connected" unless it is null or unset.
  void dump_figures(Object& obj, const JSON_Bool* connected) const;
};

}  // namespace cnware
