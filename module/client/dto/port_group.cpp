/*
 * Loads and dumps Port_Group records against their CNware keys.
 */
#include "module/client/dto/port_group.h"

namespace cnware {

using namespace json_spirit;

bool Port_Group::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load port group, details: %s.\n", [&] {
    // All six keys are required on load.
    extract_or_throw(obj)("id", id)("name", name)("vlanId", vlan_id)("dvswitchId", dvswitch_id)(
        "dvswitchName", dvswitch_name)("dvswitchDisplayName", dvswitch_display_name);
  });
}

void Port_Group::operator>>(Object& obj) const {
  // Empty strings and a vlan_id of -1, meaning no VLAN, are left out.
  insert(obj)("id", id | skip_empty)("name", name | skip_empty)(
      "vlanId", vlan_id | skip_if(vlan_id == -1))("dvswitchId", dvswitch_id | skip_empty)(
      "dvswitchName", dvswitch_name | skip_empty)("dvswitchDisplayName",
                                                  dvswitch_display_name | skip_empty);
}

}  // namespace cnware
