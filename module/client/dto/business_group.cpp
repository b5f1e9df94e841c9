/*
 * Binds the business-group records to CNware's JSON. Each operator<< runs its extraction inside
 * CNWARE_LOAD with its failure message and returns that result, and each operator>> writes the
 * same keys back. A group's children are converted into Domain_Business_Group elements, so a whole
 * subtree loads and dumps through the same two operators.
 */
#include "module/client/dto/business_group.h"

namespace cnware {

using namespace json_spirit;

bool Domain_Business_Group::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load domain business group, details: %s.\n", [&] {
    const Array* children_arr = nullptr;
    // pid and children carry FG_NOTHROW, so children_arr can stay null; it is checked before the
    // children are converted.
    extract_or_throw(obj)("id", id)("level", level)("name", name)("pid", pid, FG_NOTHROW)(
        "children", children_arr, FG_NOTHROW);
    if (children_arr) trans_array_to_throw(children, *children_arr);
  });
}

void Domain_Business_Group::operator>>(Object& obj) const {
  insert(obj)("id", id)("level", level)("name", name)("pid", pid | skip_empty)(
      "children", children | skip_empty);
}

bool Business_Domain_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load business domain setting, details: %s.\n", [&] {
    extract_or_throw(obj)("domainId", id)("interval", interval, FG_NOTHROW)("order", order,
                                                                            FG_NOTHROW);
  });
}

void Business_Domain_Setting::operator>>(Object& obj) const {
  // -1 marks an unset value: with interval 5 and order still -1, only domainId and interval are
  // written.
  insert(obj)("domainId", id)("interval", interval | skip_if(interval == -1))(
      "order", order | skip_if(order == -1));
}

bool Domain_Business_Group_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load domain business group setting, details: %s.\n", [&] {
    const Array* domains_arr = nullptr;
    extract_or_throw(obj)("name", name)("domains", domains_arr);
    trans_array_to_throw(domains, *domains_arr);
  });
}

void Domain_Business_Group_Setting::operator>>(Object& obj) const {
  insert(obj)("name", name)("businessDomainList", domains | skip_empty);
}

}  // namespace cnware
