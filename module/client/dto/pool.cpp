/*
 * Loads and dumps Pool; id and name are required, and remark is optional and written only when not
 * empty.
 */
#include "module/client/dto/pool.h"

namespace cnware {

using namespace json_spirit;

bool Pool::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load pool, details: %s.\n", [&] {
    extract_or_throw(obj)("id", id)("name", name)("remark", remark, FG_NOTHROW);
  });
}

void Pool::operator>>(Object& obj) const {
  insert(obj)("id", id)("name", name)("remark", remark | skip_empty);
}

}  // namespace cnware
