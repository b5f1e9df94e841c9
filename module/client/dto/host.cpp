/*
 * Converts CNware host JSON into Host and Host_Memory records and back. Each load runs inside
 * CNWARE_LOAD with its own log message and returns a bool. Keys passed with FG_NOTHROW may be
 * absent. On dump, figures that still hold their "not reported" default are left out, so a host
 * loaded without them dumps without them.
 */
#include "module/client/dto/host.h"

#include "module/common/value_names.h"

#include <cmath>

namespace cnware {

using namespace json_spirit;

namespace {

// 2^30, the factor that turns a GiB figure from an older host into bytes.
constexpr double GIB = 1073741824.0;

// Truncates a figure to bytes; negative or NaN gives 0, too large the maximum.
uint64_t to_bytes(double value) {
  // The negated test also catches NaN, because every comparison with NaN is false; zero gives 0 as
  // well.
  if (!(value > 0)) return 0;
  // 2^64 is the first double beyond the uint64_t range, and casting such a value is undefined, so
  // the result is clamped instead.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

bool Host::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load host, details: %s.\n", [&] {
    // Used only to pick the unit below and never stored, yet its key is still required.
    std::string kv_version;
    extract_or_throw(obj)("id", id)("name", name)("hostname", hostname)("ip", ip)(
        "remark", remark, FG_NOTHROW)("clusterId", cluster_id, FG_NOTHROW)(
        "clusterName", cluster_name, FG_NOTHROW)("cpuArchitecture", cpu_arch)(
        "cpuCores", cpu_cores)("cpuSockets", cpu_sockets)(
        "cpuCoresPerSocket", cpu_cores_per_socket)("cpuRate", cpu_rate, FG_NOTHROW)(
        "cpuUsageMhz", cpu_usage_mhz, FG_NOTHROW)("memory", memory)(
        "memoryUsage", memory_usage, FG_NOTHROW)("memoryRate", memory_rate, FG_NOTHROW)(
        "storage", storage)("storageRate", storage_rate, FG_NOTHROW)("isConnected", is_connected)(
        "isMaintain", is_maintain)("kvVersion", kv_version);
    double free_allocation = 0;
    // An absent key leaves allocable_memory unchanged. Example: 1.5 from a host reporting "9.2.0"
    // becomes 1.5 * 1073741824 = 1610612736 bytes, while the same figure from "9.3.0" truncates to
    // 1.
    if (object_get(obj, "freeAllocationMemory", free_allocation)) {
      // An unparsable version counts as older than every release.
      if (corvanta::Loose_Version(kv_version).compare(VERSION_9_3_0) < 0) free_allocation *= GIB;
      allocable_memory = to_bytes(free_allocation);
    }
  });
}

void Host::operator>>(Object& obj) const {
  // The -1.0 and 0 defaults mark figures that were not reported, so they are omitted rather than
  // written.
  insert(obj)("id", id)("name", name)("hostname", hostname)("ip", ip)(
      "remark", remark | skip_empty)("clusterId", cluster_id | skip_empty)(
      "clusterName", cluster_name | skip_empty)("cpuArchitecture", cpu_arch)("cpuCores", cpu_cores)(
      "cpuSockets", cpu_sockets)("cpuCoresPerSocket", cpu_cores_per_socket)(
      "cpuRate", cpu_rate | skip_if(cpu_rate == -1.0))(
      "cpuUsageMhz", cpu_usage_mhz | skip_if(cpu_usage_mhz == -1.0))("memory", memory)(
      "memoryUsage", memory_usage | skip_if(memory_usage == 0))(
      "memoryRate", memory_rate | skip_if(memory_rate == -1.0))(
      "freeAllocationMemory", allocable_memory | skip_if(allocable_memory == 0))(
      "storage", storage)("storageRate", storage_rate | skip_if(storage_rate == -1.0))(
      "isConnected", is_connected)("isMaintain", is_maintain);
}

bool Host_Memory::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load host memory, details: %s.\n", [&] {
    // Free and total memory are required; huge page sizes and liveSize may be absent.
    extract_or_throw(obj)("hostId", host_id)("hostFreeMemory", host_free_memory)(
        "hostTotalMemory", host_total_memory)("hugePageFreeSize", huge_page_free_size, FG_NOTHROW)(
        "hugePageTotalSize", huge_page_total_size, FG_NOTHROW)("liveSize", live_size, FG_NOTHROW);
  });
}

void Host_Memory::operator>>(Object& obj) const {
  insert(obj)("hostId", host_id)("hostFreeMemory", host_free_memory)("hostTotalMemory",
                                                                     host_total_memory)(
      "hugePageFreeSize", huge_page_free_size | skip_if(huge_page_free_size == 0))(
      "hugePageTotalSize", huge_page_total_size | skip_if(huge_page_total_size == 0))(
      "liveSize", live_size | skip_empty);
}

}  // namespace cnware
