// Tag records: Tag, a tagged Resource, and Resource_Associated_Tag (one
// element of the body that tags resources). Plain records; not synchronised.
#pragma once

#include "module/json_binding/json_binding.h"

#include <string>
#include <vector>

namespace cnware {

struct Tag {
  std::string id;  // key "tagId"
  // Read from "name" or "tagName" (the latter wins), written as "name".
  std::string name;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Resource {
  std::string id;    // key "resourceId"
  std::string name;  // key "resourceName"
  std::string type;  // key "resourceType"; "VM" for machines

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Resource_Associated_Tag {
  std::string resource_id;
  std::string resource_name;
  std::string resource_type;
  std::string tag_id;
  std::vector<std::string> tag_ids;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
