// Port_Group: a network port group of a host. Plain record; not synchronised.
#pragma once

#include "module/json_binding/json_binding.h"

#include <string>

namespace cnware {

struct Port_Group {
  std::string id;
  std::string name;
  int vlan_id = -1;  // -1: none
  std::string dvswitch_id;
  std::string dvswitch_name;
  std::string dvswitch_display_name;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
