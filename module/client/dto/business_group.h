// Business-group records: Domain_Business_Group (a node of CNware's group
// tree) and Domain_Business_Group_Setting (the body that sets a group's
// machines) with its Business_Domain_Setting entries. Plain records; not
// synchronised.
#pragma once

#include "module/json_binding/json_binding.h"

#include <string>
#include <vector>

namespace cnware {

struct Domain_Business_Group {
  std::string id;
  int level = 0;
  std::string name;
  std::string pid;  // parent group id
  std::vector<Domain_Business_Group> children;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

// One machine of a group; interval and order are written only when set.
struct Business_Domain_Setting {
  std::string id;  // key "domainId"
  int interval = -1;
  int order = -1;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

// Read with its machines under "domains", written under "businessDomainList".
struct Domain_Business_Group_Setting {
  std::string name;
  std::vector<Business_Domain_Setting> domains;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
