/*
 * Binds storage stores, IP-port pairs and the settings body for adding an IP SAN store to and from
 * JSON. The settings load first reads both arrays by pointer, then converts them into host_ids and
 * ip_list.
 */
#include "module/client/dto/storage_store.h"

namespace cnware {

using namespace json_spirit;

bool Storage_Store::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load storage store, details: %s.\n", [&] {
    // remark and chap are optional; when chap is absent it keeps its current value, false for a
    // fresh record.
    extract_or_throw(obj)("capacity", capacity)("hostNum", host_num)("id", id)("ip", ip)(
        "remark", remark, FG_NOTHROW)("resourceNum", resource_num)("storageName", name)(
        "storeType", type)("chap", chap, FG_NOTHROW);
  });
}

void Storage_Store::operator>>(Object& obj) const {
  // chap is always written, even when false; remark only when non-empty.
  insert(obj)("capacity", capacity)("hostNum", host_num)("id", id)("ip", ip)(
      "remark", remark | skip_empty)("resourceNum", resource_num)("storageName", name)(
      "storageType", type)("chap", chap);
}

bool IP_Port::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load ip-port, details: %s.\n",
                     [&] { extract_or_throw(obj)("ip", ip)("port", port); });
}

void IP_Port::operator>>(Object& obj) const {
  insert(obj)("ip", ip)("port", port);
}

bool IP_SAN_Store_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load store setting, details: %s.\n", [&] {
    const Array* hosts = nullptr;
    const Array* ips = nullptr;
    // Both array keys are required, so when extraction returns, hosts and ips have been set for
    // the conversions below.
    extract_or_throw(obj)("hostIdList", hosts)("mulTiPathIpList", ips)("name", name)(
        "password", password)("remark", remark, FG_NOTHROW)("user", user);
    trans_array_to_throw(host_ids, *hosts);
    trans_array_to_throw(ip_list, *ips);
  });
}

void IP_SAN_Store_Setting::operator>>(Object& obj) const {
  // password and user are written even when empty; only remark is skipped.
  insert(obj)("hostIdList", host_ids)("mulTiPathIpList", ip_list)("name", name)(
      "password", password)("remark", remark | skip_empty)("user", user);
}

}  // namespace cnware
