/*
 * Binds tags, tagged resources and resource-tag associations to and from JSON. Each struct field
 * is renamed to the server's key, for example id to "tagId" or "resourceId".
 */
#include "module/client/dto/tag.h"

namespace cnware {

using namespace json_spirit;

bool Tag::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load tag, details: %s.\n", [&] {
    // Both name keys are optional and bound into one field; with neither present, name keeps its
    // current value.
    extract_or_throw(obj)("tagId", id)("name", name, FG_NOTHROW)("tagName", name, FG_NOTHROW);
  });
}

void Tag::operator>>(Object& obj) const {
  insert(obj)("tagId", id)("name", name);
}

bool Resource::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load resource, details: %s.\n", [&] {
    // All three keys are required.
    extract_or_throw(obj)("resourceId", id)("resourceName", name)("resourceType", type);
  });
}

void Resource::operator>>(Object& obj) const {
  insert(obj)("resourceId", id)("resourceName", name)("resourceType", type);
}

bool Resource_Associated_Tag::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load resource associated tag, details: %s.\n", [&] {
    // Both tagId and tagIds are required on read, while the write below leaves either out when
    // empty.
    const Array* ids = nullptr;
    extract_or_throw(obj)("resourceId", resource_id)("resourceName", resource_name)(
        "resourceType", resource_type)("tagId", tag_id)("tagIds", ids);
    // Converts each array element into a string of tag_ids.
    trans_array_to_throw(tag_ids, *ids);
  });
}

void Resource_Associated_Tag::operator>>(Object& obj) const {
  insert(obj)("resourceId", resource_id)("resourceName", resource_name)(
      "resourceType", resource_type)("tagId", tag_id | skip_empty)("tagIds", tag_ids | skip_empty);
}

}  // namespace cnware
