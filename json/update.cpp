/*
 * Merges source's members into target, recursing into member pairs that are both objects when
 * UPDATE_JSON_RECURSIVE is set.
 */
#include "json/update.h"

namespace json_spirit {

bool update_json(Object& target, const Object& source, int flags) {
  // Merging an object into itself changes nothing, so it returns at once.
  if (&target == &source) return true;
  for (const auto& member : source) {
    auto it = target.find(member.first);
    if (it == target.end()) {
      target.set(member.first, member.second);
    } else if ((flags & UPDATE_JSON_RECURSIVE) && it->second.type() == obj_type &&
               member.second.type() == obj_type) {
      update_json(it->second.get_obj(), member.second.get_obj(), flags);
    } else if (!(flags & UPDATE_JSON_KEEP_EXISTING)) {
      it->second = member.second;
    }
  }
  return true;
}

bool update_json(Value& target, const Value& source, int flags) {
  // A non-object on either side fails before target is touched.
  if (target.type() != obj_type || source.type() != obj_type) return false;
  return update_json(target.get_obj(), source.get_obj(), flags);
}

}  // namespace json_spirit
