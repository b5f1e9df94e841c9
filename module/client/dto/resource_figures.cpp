/*
 * Shared load and dump of the nine resource figures for cluster and host records. The records
 * differ only in how "connected" is handled, chosen by whether a pointer is passed.
 */
#include "module/client/dto/resource_figures.h"

namespace cnware {

using namespace json_spirit;

bool Resource_Figures::load_figures(const Object& obj, JSON_Bool* connected) {
  return CNWARE_LOAD("Failed to load cluster resource, details: %s.\n", [&] {
    // The result is ignored, so an absent "connected" leaves the value as the caller set it.
    if (connected) object_get(obj, "connected", *connected);
    // Each figure must be present, and the first one that fails stops the rest. The logged message
    // names a cluster even when a host is loading.
    cpu = object_get_real_or_throw(obj, "cpu");
    cpu_rate = object_get_real_or_throw(obj, "cpuRate");
    used_cpu = object_get_real_or_throw(obj, "usedCpu");
    memory = object_get_real_or_throw(obj, "memory");
    memory_rate = object_get_real_or_throw(obj, "memoryRate");
    used_memory = object_get_real_or_throw(obj, "usedMem");
    storage = object_get_real_or_throw(obj, "storage");
    storage_rate = object_get_real_or_throw(obj, "storageRate");
    used_storage = object_get_real_or_throw(obj, "useStorage");
  });
}

void Resource_Figures::dump_figures(Object& obj, const JSON_Bool* connected) const {
  insert(obj)("cpu", cpu)("cpuRate", cpu_rate)("usedCpu", used_cpu)("memory", memory)(
      "memoryRate", memory_rate)("usedMem", used_memory)("storage", storage)(
      "storageRate", storage_rate)("useStorage", used_storage);
  if (connected) object_set(obj, "connected", *connected);
}

}  // namespace cnware
