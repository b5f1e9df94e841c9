/*
 * Binds the memory records to CNware keys. The huge page, lock, mode and node set keys are handled
 * once in Memory_Common, so both records read and write them the same way.
 */
#include "module/client/dto/memory.h"

namespace cnware {

using namespace json_spirit;

void Memory_Common::bind_common(Extractor& ex) {
  // All four shared keys are optional.
  ex("isHugePages", is_huge_pages, FG_NOTHROW)("locked", locked, FG_NOTHROW)(
      "mode", mode, FG_NOTHROW)("nodeSet", node_set, FG_NOTHROW);
}

void Memory_Common::dump_common(Object& obj) const {
  insert(obj)("isHugePages", is_huge_pages)("locked", locked)("mode", mode | skip_empty)(
      "nodeSet", node_set | skip_empty);
}

bool Memory::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load memory, details: %s.\n", [&] {
    auto ex = extract_or_throw(obj);
    // autoMem and memory are required, but the shared keys read between them are not, so only a
    // missing autoMem or memory fails the load.
    ex("autoMem", auto_mem);
    bind_common(ex);
    ex("memory", memory);
  });
}

void Memory::operator>>(Object& obj) const {
  insert(obj)("autoMem", auto_mem)("memory", memory);
  dump_common(obj);
}

bool Memory_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load memory setting, details: %s.\n", [&] {
    auto ex = extract_or_throw(obj);
    // Only optional keys are read, so an empty object loads.
    bind_common(ex);
  });
}

void Memory_Setting::operator>>(Object& obj) const {
  dump_common(obj);
}

}  // namespace cnware
