// Host records: Host, its free memory Host_Memory and its resource figures
// Host_Resource. Plain records; not synchronised.
#pragma once

#include "module/client/dto/resource_figures.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>

namespace cnware {

struct Host {
  std::string id;
  std::string name;
  std::string hostname;
  std::string ip;
  std::string remark;
  std::string cluster_id;
  std::string cluster_name;
  std::string cpu_arch;  // key "cpuArchitecture"
  int cpu_cores = 0;
  int cpu_sockets = 0;
  int cpu_cores_per_socket = 0;
  double cpu_rate = -1.0;  // -1: not reported
  double cpu_usage_mhz = -1.0;
  uint64_t memory = 0;
  uint64_t memory_usage = 0;
  double memory_rate = -1.0;
  // Bytes of memory still allocatable. CNware reports "freeAllocationMemory"
  // in GiB before version 9.3.0 (the host's "kvVersion") and in bytes from
  // 9.3.0 on; the load converts it to bytes.
  uint64_t allocable_memory = 0;
  uint64_t storage = 0;
  double storage_rate = -1.0;
  bool is_connected = false;
  bool is_maintain = false;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Host_Memory {
  std::string host_id;
  double host_free_memory = 0;
  double host_total_memory = 0;
  uint64_t huge_page_free_size = 0;
  uint64_t huge_page_total_size = 0;
  std::string live_size;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Host_Resource : Resource_Figures {
  bool operator<<(const Object& obj) { return load_figures(obj, nullptr); }
  void operator>>(Object& obj) const { dump_figures(obj, nullptr); }
};

}  // namespace cnware
