/*
 * Binds storage volumes, their users and the bodies that create, delete or batch-delete volumes to
 * and from JSON. The two deletion bodies share their keys through bind_delete. The batch form
 * extends the single one by adding volIdList on both read and write. Volume loads read the user
 * list by pointer and convert it element by element. Writes leave out optional strings, and the
 * user list, when they are empty.
 */
#include "module/client/dto/storage_volume.h"

namespace cnware {

using namespace json_spirit;

namespace {

// One failure message serves both deletion loads, so they report alike.
const char DELETE_LOAD_FAILED[] = "Failed to load deleting storage volume setting, details: %s.\n";

// The keys shared by both deletion bodies; vol_ids is bound when given.
void bind_delete(Delete_Storage_Volume_Setting& s, const Object& obj, const Array** vol_ids) {
  // The extractor is kept in a local so that volIdList can be bound afterwards, only when asked
  // for.
  auto ex = extract_or_throw(obj);
  ex("deleteAffirm", s.delete_affirm)("hostId", s.host_id, FG_NOTHROW)(
      "isWipeVolume", s.is_wipe_volume, FG_NOTHROW);
  // With a null vol_ids the key is not read at all, so the single deletion body ignores any list
  // in the object.
  if (vol_ids) ex("volIdList", *vol_ids);
}

}  // namespace

bool Storage_Volume_User::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load user list, details: %s.\n", [&] {
    extract_or_throw(obj)("bus", bus)("dev", dev)("domainId", domain_id)("domainName", domain_name)(
        "hide", hide);
  });
}

void Storage_Volume_User::operator>>(Object& obj) const {
  insert(obj)("bus", bus)("dev", dev)("domainId", domain_id)("domainName", domain_name)("hide",
                                                                                        hide);
}

bool Storage_Volume::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load storage volume, details: %s.\n", [&] {
    const Array* users = nullptr;
    // userList is required, so users has been set when extraction returns. storagePoolName and
    // remark are optional.
    extract_or_throw(obj)("allocation", allocation)("capacity", capacity)("encrypt", encrypt)(
        "id", id)("name", name)("path", path)("preallocation", preallocation)(
        "remark", remark, FG_NOTHROW)("shareable", shareable)("status", status)(
        "storagePoolId", storage_pool_id)("storagePoolName", storage_pool_name, FG_NOTHROW)(
        "time", time)("type", type)("userList", users);
    trans_array_to_throw(user_list, *users);
  });
}

void Storage_Volume::operator>>(Object& obj) const {
  // Zero sizes and false flags are always written. Only remark, storagePoolName and userList are
  // dropped when empty.
  insert(obj)("allocation", allocation)("capacity", capacity)("encrypt", encrypt)("id", id)(
      "name", name)("path", path)("preallocation", preallocation)("remark", remark | skip_empty)(
      "shareable", shareable)("status", status)("storagePoolId", storage_pool_id)(
      "storagePoolName", storage_pool_name | skip_empty)("time", time)("type", type)(
      "userList", user_list | skip_empty);
}

bool Storage_Volume_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load storage volume setting, details: %s.\n", [&] {
    // capacity, formatType and preallocation are required; hostId, name and remark may be missing.
    extract_or_throw(obj)("capacity", capacity)("formatType", format_type)(
        "hostId", host_id, FG_NOTHROW)("name", name, FG_NOTHROW)("preallocation", preallocation)(
        "remark", remark, FG_NOTHROW);
  });
}

void Storage_Volume_Setting::operator>>(Object& obj) const {
  insert(obj)("capacity", capacity)("formatType", format_type)("hostId", host_id | skip_empty)(
      "name", name | skip_empty)("preallocation", preallocation)("remark", remark | skip_empty);
}

bool Delete_Storage_Volume_Setting::operator<<(const Object& obj) {
  // Null pointer: the single deletion body does not bind volIdList.
  return CNWARE_LOAD(DELETE_LOAD_FAILED, [&] { bind_delete(*this, obj, nullptr); });
}

void Delete_Storage_Volume_Setting::operator>>(Object& obj) const {
  // hostId appears only when set; deleteAffirm defaults to true, so a fresh body confirms the
  // deletion.
  insert(obj)("deleteAffirm", delete_affirm)("hostId", host_id | skip_empty)("isWipeVolume",
                                                                             is_wipe_volume);
}

bool Batch_Delete_Storage_Volumes_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD(DELETE_LOAD_FAILED, [&] {
    const Array* ids = nullptr;
    // volIdList is bound through bind_delete without FG_NOTHROW, so ids is set before it is
    // dereferenced below.
    bind_delete(*this, obj, &ids);
    trans_array_to_throw(vol_ids, *ids);
  });
}

void Batch_Delete_Storage_Volumes_Setting::operator>>(Object& obj) const {
  // Writes the shared deletion keys first, then adds volIdList to the same object, always, even
  // when empty.
  Delete_Storage_Volume_Setting::operator>>(obj);
  insert(obj)("volIdList", vol_ids);
}

}  // namespace cnware
