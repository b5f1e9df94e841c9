/*
 * Loads and dumps a restore entry and its target types as JSON objects. Restore_Entry reads its
 * catalog, its machine entry and the optional volume and interface lists. Each list item is a
 * Target_Entry: a source id plus an optional target of the matching type, loaded by that type's
 * own `<<`. Exceptions are caught, logged and returned as false.
 */
#include "module/job/restore_entry.h"

#include "host/log.h"
#include "module/json_binding/json_binding.h"

#include <exception>

namespace cnware {

using json_spirit::Array;
using json_spirit::FG_NOTHROW;
using json_spirit::Object;
using json_spirit::Value;

bool Target_VM::operator<<(const Object& obj) {
  // Absent keys leave the members as they are, and the result is true whatever the object holds.
  json_spirit::extract(obj)("host_id", host_id)("vm_id", vm_id)("vm_name", vm_name)(
      "cpu_count", cpu_count)("cpu_cores", cpu_cores)("mem_size", mem_size);
  return true;
}

void Target_VM::operator>>(Object& obj) const {
  json_spirit::insert(obj)("host_id", host_id)("vm_name", vm_name)("vm_id", vm_id)(
      "cpu_count", cpu_count)("cpu_cores", cpu_cores)("mem_size", mem_size);
}

bool Target_Volume::operator<<(const Object& obj) {
  try {
    // Pool id, pool type and format are required, and a missing one is logged as a failure. Volume
    // id, name and preallocation keep their values when absent.
    json_spirit::extract_or_throw(obj)("storage_pool_id", storage_pool_id)(
        "storage_pool_type", storage_pool_type)("volume_id", volume_id, FG_NOTHROW)(
        "volume_name", volume_name, FG_NOTHROW)("prealloc", prealloc, FG_NOTHROW)("format", format);
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to extract target volume from JSON, error : %s.\n", e.what());
    return false;
  }
}

void Target_Volume::operator>>(Object& obj) const {
  json_spirit::insert(obj)("storage_pool_id", storage_pool_id)(
      "storage_pool_type", storage_pool_type)("volume_id", volume_id)("volume_name", volume_name)(
      "prealloc", prealloc)("format", format);
}

bool Target_NIC::operator<<(const Object& obj) {
  json_spirit::extract(obj)("port_group_id", port_group_id)("vpc_id", vpc_id)(
      "private_net_id", private_net_id)("network_type", network_type)("model", model);
  // Example: only vpc_id set gives false, though the fields stay filled. A port group alone gives
  // true.
  return !port_group_id.empty() || (!vpc_id.empty() && !private_net_id.empty());
}

void Target_NIC::operator>>(Object& obj) const {
  json_spirit::insert(obj)("port_group_id", port_group_id)("vpc_id", vpc_id)(
      "private_net_id", private_net_id)("network_type", network_type)("model", model);
}

template <typename T>
bool Target_Entry<T>::operator<<(const Object& obj) {
  const Object* target = nullptr;
  try {
    json_spirit::extract_or_throw(obj)("src_id", src_id)("target", target, FG_NOTHROW);
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to extract from entry JSON, error : %s.\n", e.what());
    return false;
  }
  // Cleared first, so a target from an earlier load does not survive an entry without one.
  tgt.reset();
  return load_optional(tgt, target);
}

template <typename T>
void Target_Entry<T>::operator>>(Object& obj) const {
  json_spirit::insert(obj)("src_id", src_id);
  if (tgt) json_spirit::insert(obj)("target", *tgt);
}

// The member templates are defined only in this file, so these three types are the only ones other
// files can link against.
template struct Target_Entry<Target_VM>;
template struct Target_Entry<Target_Volume>;
template struct Target_Entry<Target_NIC>;

bool Restore_Entry::operator<<(const Object& obj) {
  try {
    const Object* base = nullptr;
    const Array* vols = nullptr;
    const Array* nic_list = nullptr;
    // catalog_uuid and vm_base are required, so base is non-null below. volumes, nics and weight
    // are optional.
    json_spirit::extract_or_throw(obj)("catalog_uuid", catalog_uuid)("vm_base", base)(
        "volumes", vols, FG_NOTHROW)("nics", nic_list, FG_NOTHROW)("weight", weight, FG_NOTHROW);
    // Cleared before filling, so a reload replaces the lists instead of appending to them.
    volumes.clear();
    nics.clear();
    if (vols) trans_array_to_throw(volumes, *vols);
    if (nic_list) trans_array_to_throw(nics, *nic_list);
    return vm_base << *base;
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to extract VM entry from JSON, error : %s.\n", e.what());
    return false;
  }
}

bool Restore_Entry::operator<<(const Value& value) {
  if (value.type() != json_spirit::obj_type) {
    VLOG_ERROR("Failed to extract VM entry from JSON, error : %s.\n", "entry is not an object");
    return false;
  }
  return *this << value.get_obj();
}

void Restore_Entry::operator>>(Object& obj) const {
  // Empty lists are left out, while weight is always written.
  json_spirit::insert(obj)("catalog_uuid", catalog_uuid)("vm_base", vm_base)(
      "volumes", dump_items(volumes) | json_spirit::skip_empty)(
      "nics", dump_items(nics) | json_spirit::skip_empty)("weight", weight);
}

}  // namespace cnware
