// update_json: merges the members of one JSON object into another.
//
// Every member of source is put into target. flags 0: a key present in both
// takes source's value. UPDATE_JSON_KEEP_EXISTING: target's value stays.
// UPDATE_JSON_RECURSIVE: where both values are objects they are merged member
// by member (with the same flags) instead of one replacing the other.
// The Value form is false, with target untouched, unless both are objects.
// source must not be a part of target (it may be target itself).
// Not synchronised: the caller owns both values for the call.
#pragma once

#include "json/value.h"

namespace json_spirit {

enum Update_JSON_Flags { UPDATE_JSON_KEEP_EXISTING = 1, UPDATE_JSON_RECURSIVE = 2 };

bool update_json(Object& target, const Object& source, int flags);
bool update_json(Value& target, const Value& source, int flags);

}  // namespace json_spirit
