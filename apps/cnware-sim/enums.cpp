/*
 * Maps enumeration names to CNware's numbers through tables that end in a null name. Also gives
 * the device-name prefix for a bus and a numeric comparison of dotted versions. Fixture loading
 * passes enum fields through enum_value, so a field may hold either the number or the exact name.
 */
#include "apps/cnware-sim/enums.h"

#include <cstdlib>
#include <vector>

namespace cnware_sim {

// Each table ends with {nullptr, 0}; the lookup loops stop at the null name, so new entries go
// before it.
const Enum_Entry BUS_NAMES[] = {{"virtio", 1}, {"ide", 2}, {"scsi", 3}, {"sata", 4},
                                {"usb", 5},    {"sd", 6},  {nullptr, 0}};
const Enum_Entry VOL_FORMAT_NAMES[] = {{"qcow2", 1}, {"raw", 2}, {nullptr, 0}};
const Enum_Entry PREALLOC_NAMES[] = {{"off", 1}, {"falloc", 2}, {"full", 3}, {nullptr, 0}};
const Enum_Entry DISK_TYPE_NAMES[] = {{"file", 1}, {"block", 2}, {"network", 3}, {nullptr, 0}};
const Enum_Entry POOL_TYPE_NAMES[] = {{"FC", 1},    {"ISCSI", 2}, {"NFS", 3},  {"DISTRIBUTE", 4},
                                      {"LOCAL", 5}, {"FS", 6},    {nullptr, 0}};
const Enum_Entry STORE_TYPE_NAMES[] = {{"FC", 1},    {"IP_SAN", 2},    {"NAS", 3},  {"RBD", 4},
                                       {"LOCAL", 5}, {"ROCE_NVME", 6}, {nullptr, 0}};
const Enum_Entry VM_STATUS_NAMES[] = {
    {"ERROR", 0}, {"RUNNING", 1}, {"CLOSED", 2}, {"SUSPENDED", 3}, {nullptr, 0}};

std::string enum_name(const Enum_Entry* table, int value) {
  for (; table->name; ++table)
    if (table->value == value) return table->name;
  return "";
}

int enum_value(const Enum_Entry* table, const json_spirit::Value* v, int def) {
  if (!v) return def;
  // An integer is returned as it is, without checking that the table lists it.
  if (v->type() == json_spirit::int_type) return v->get_int();
  if (v->type() != json_spirit::str_type) return def;
  for (; table->name; ++table)
    if (v->get_str() == table->name) return table->value;
  return def;
}

std::string disk_dev_prefix(int bus) {
  switch (bus) {
    // Bus numbers follow BUS_NAMES: 2 is ide, 3 to 5 are scsi, sata and usb; virtio, sd and any
    // unknown number get "vd".
    case 2:
      return "hd";
    case 3:
    case 4:
    case 5:
      return "sd";
    default:
      return "vd";
  }
}

int compare_versions(const std::string& a, const std::string& b) {
  // Splits at dots and reads each piece with strtol, so a piece without leading digits counts as 0
  // and text after the digits is ignored: "9.2rc1" gives {9, 2}.
  auto parts = [](const std::string& s) {
    std::vector<long> out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t dot = s.find('.', pos);
      if (dot == std::string::npos) dot = s.size();
      out.push_back(std::strtol(s.substr(pos, dot - pos).c_str(), nullptr, 10));
      pos = dot + 1;
    }
    return out;
  };
  std::vector<long> pa = parts(a), pb = parts(b);
  // The shorter list is padded with zeros, so "9.2" equals "9.2.0". For "9.2.10" against "9.3.0"
  // the first difference is at index 1, where 2 < 3, giving -1.
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace cnware_sim
