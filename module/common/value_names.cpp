/*
 * Maps between JSON and the module's enums. JSON_Bool is a tri-state that tells true, false and
 * null apart, and the name tables translate enum values to CNware strings and back. Each table
 * ends with an entry whose name is nullptr and whose value is the zero enumerator, and every
 * lookup goes through get_key_value_entry. The file also defines the version constants 9.2.0 and
 * 9.3.0.
 */
#include "module/common/value_names.h"

namespace cnware {

using json_spirit::Object;
using json_spirit::Value;

// A missing key, or a value that is neither bool nor null, returns false and leaves target
// unchanged; null sets JS_UNSET.
bool object_get(const Object& obj, std::string_view key, JSON_Bool& target) {
  const Value* v = json_spirit::object_get_value(obj, key);
  if (!v) return false;
  if (v->type() == json_spirit::bool_type) {
    target = v->get_bool() ? JSON_Bool::JS_TRUE : JSON_Bool::JS_FALSE;
    return true;
  }
  if (v->is_null()) {
    target = JSON_Bool::JS_UNSET;
    return true;
  }
  return false;
}

// JS_UNSET writes nothing, so an unset value is stored as a missing key rather than null.
void object_set(Object& obj, std::string_view key, JSON_Bool value) {
  if (value == JSON_Bool::JS_UNSET) return;
  obj.set(key, Value(value == JSON_Bool::JS_TRUE));
}

const Key_Value_Entry<Preallocation> PREALLOCATION_TABLE[] = {
    {"off", "", Preallocation::OFF},
    {"falloc", "", Preallocation::FALLOC},
    {"full", "", Preallocation::FULL},
    {nullptr, "", Preallocation{0}},
};

const Key_Value_Entry<Bus> BUS_TABLE[] = {
    {"virtio", "", Bus::VIRTIO}, {"ide", "", Bus::IDE}, {"scsi", "", Bus::SCSI},
    {"sata", "", Bus::SATA},     {"usb", "", Bus::USB}, {"sd", "", Bus::SD},
    {nullptr, "", Bus{0}},
};

const Key_Value_Entry<Vol_Format> VOL_FORMAT_TABLE[] = {
    {"qcow2", "", Vol_Format::QCOW2},
    {"raw", "", Vol_Format::RAW},
    {nullptr, "", Vol_Format{0}},
};

const Key_Value_Entry<Disk_Type> DISK_TYPE_TABLE[] = {
    {"file", "", Disk_Type::FILE},
    {"block", "", Disk_Type::BLOCK},
    {"network", "", Disk_Type::NETWORK},
    {nullptr, "", Disk_Type{0}},
};

const Key_Value_Entry<Storage_Store_Type> STORE_TYPE_TABLE[] = {
    {"FC", "", Storage_Store_Type::FC},       {"IP_SAN", "", Storage_Store_Type::IP_SAN},
    {"NAS", "", Storage_Store_Type::NAS},     {"RBD", "", Storage_Store_Type::RBD},
    {"LOCAL", "", Storage_Store_Type::LOCAL}, {"ROCE_NVME", "", Storage_Store_Type::ROCE_NVME},
    {nullptr, "", Storage_Store_Type{0}},
};

namespace {

template <typename E>
const char* to_name(const Key_Value_Entry<E>* table, E value) {
  // When the found entry has no name, as with the terminating entry, "" is returned, so callers
  // always get a C string.
  const char* name = get_key_value_entry(table, value).name;
  return name ? name : "";
}

template <typename E>
E to_type(const Key_Value_Entry<E>* table, std::string_view name) {
  // Returns the value of whichever entry get_key_value_entry yields; there is no separate
  // not-found signal.
  return get_key_value_entry(table, name).value;
}

}  // namespace

const char* preallocation_type_to_name(Preallocation value) {
  return to_name(PREALLOCATION_TABLE, value);
}
const char* bus_type_to_name(Bus value) {
  return to_name(BUS_TABLE, value);
}
const char* vol_format_type_to_name(Vol_Format value) {
  return to_name(VOL_FORMAT_TABLE, value);
}
const char* disk_type_type_to_name(Disk_Type value) {
  return to_name(DISK_TYPE_TABLE, value);
}
const char* store_type_type_to_name(Storage_Store_Type value) {
  return to_name(STORE_TYPE_TABLE, value);
}

Preallocation preallocation_name_to_type(std::string_view name) {
  return to_type(PREALLOCATION_TABLE, name);
}
Bus bus_name_to_type(std::string_view name) {
  return to_type(BUS_TABLE, name);
}
Vol_Format vol_format_name_to_type(std::string_view name) {
  return to_type(VOL_FORMAT_TABLE, name);
}
Disk_Type disk_type_name_to_type(std::string_view name) {
  return to_type(DISK_TYPE_TABLE, name);
}
Storage_Store_Type store_type_name_to_type(std::string_view name) {
  return to_type(STORE_TYPE_TABLE, name);
}

const corvanta::Loose_Version VERSION_9_2_0("9.2.0");
const corvanta::Loose_Version VERSION_9_3_0("9.3.0");

}  // namespace cnware
