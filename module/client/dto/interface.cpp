/*
 * Converts bridge interfaces and their VPC attachments between records and CNware JSON. It also
 * turns a reported interface into the setting that recreates it. Interface loads read most keys
 * leniently. They fetch the "vpc" object as a pointer and load it only after the main keys
 * succeed. Dumps write vlanId only for SR_IOV models and vpc only for VPC networks.
 */
#include "module/client/dto/interface.h"

namespace cnware {

using namespace json_spirit;

namespace {
// Shared by Bridge_Interface and Bridge_Interface_Setting, so both log the same message on
// failure.
const char INTERFACE_LOAD_FAILED[] = "Failed to load bridge interface setting, details: %s.\n";
}

bool VPC::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load vpc, details: %s.\n", [&] {
    extract_or_throw(obj)("privateNetId", private_net_id)("privateNetName", private_net_name)(
        "vpcId", vpc_id)("vpcName", vpc_name);
  });
}

void VPC::operator>>(Object& obj) const {
  insert(obj)("privateNetId", private_net_id)("privateNetName", private_net_name)("vpcId", vpc_id)(
      "vpcName", vpc_name);
}

bool VPC_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load vpc setting, details: %s.\n", [&] {
    extract_or_throw(obj)("privateNetId", private_net_id)("vpcId", vpc_id);
  });
}

void VPC_Setting::operator>>(Object& obj) const {
  insert(obj)("privateNetId", private_net_id)("vpcId", vpc_id);
}

bool Bridge_Interface::operator<<(const Object& obj) {
  // Points into obj and stays null when the "vpc" key is absent.
  const Object* vpc_obj = nullptr;
  bool ok = CNWARE_LOAD(INTERFACE_LOAD_FAILED, [&] {
    // Unlike extract_or_throw, extract lets keys be absent; FG_THROW makes only isEnabled and
    // isVhostDriver required.
    extract(obj)("bootOrder", boot_order)("interfaceId", interface_id)("ip", ip)(
        "isEnabled", is_enabled, FG_THROW)("isVhostDriver", is_vhost_driver, FG_THROW)("mac", mac)(
        "model", model)("networkType", network_type)("portGroupId", port_group_id)(
        "portGroupName", port_group_name)("portGroupType", port_group_type)("queues", queues)(
        "vlanId", vlan_id)("vpc", vpc_obj);
  });
  // The && skips loading the vpc when the main keys already failed.
  return ok && load_optional(vpc, vpc_obj);
}

void Bridge_Interface::operator>>(Object& obj) const {
  insert(obj)("bootOrder", boot_order | skip_if(boot_order <= 0))(
      "interfaceId", interface_id | skip_empty)("ip", ip | skip_empty)("isEnabled", is_enabled)(
      "isVhostDriver", is_vhost_driver)("mac", mac | skip_empty)(
      "model", model | skip_if(model == NIC_Type::UNKNOWN))(
      "networkType", network_type | skip_if(network_type == Network_Type::UNKNOWN))(
      "portGroupId", port_group_id | skip_empty)("portGroupName", port_group_name | skip_empty)(
      "portGroupType", port_group_type | skip_empty)("queues", queues | skip_if(queues == 0))(
      "vlanId", vlan_id | skip_if(model != NIC_Type::SR_IOV));
  // A vpc held by an interface whose network type is not VPC is not written.
  if (vpc && network_type == Network_Type::VPC) insert(obj)("vpc", *vpc);
}

Object Bridge_Interface::boot_desc() const {
  return Object_Maker()("mac", mac);
}

// Copies the values a new interface needs; interface_id, is_enabled, boot_order and the port group
// name and type are not carried over.
Bridge_Interface_Setting::Bridge_Interface_Setting(const Bridge_Interface& nic)
    : ip(nic.ip),
      is_vhost_driver(nic.is_vhost_driver),
      mac(nic.mac),
      model(nic.model),
      network_type(nic.network_type),
      port_group_id(nic.port_group_id),
      queues(nic.queues),
      vlan_id(nic.vlan_id) {
  // Goes through VPC_Setting's explicit constructor, which keeps only the private net and VPC ids
  // and drops the names.
  if (nic.vpc) vpc.emplace(*nic.vpc);
}

bool Bridge_Interface_Setting::operator<<(const Object& obj) {
  const Object* vpc_obj = nullptr;
  bool ok = CNWARE_LOAD(INTERFACE_LOAD_FAILED, [&] {
    extract(obj)("ip", ip)("isVhostDriver", is_vhost_driver, FG_THROW)("mac", mac)("model", model)(
        "networkType", network_type)("portGroupId", port_group_id)("queues", queues)(
        "vlanId", vlan_id)("vpc", vpc_obj);
  });
  return ok && load_optional(vpc, vpc_obj);
}

void Bridge_Interface_Setting::operator>>(Object& obj) const {
  // Unlike Bridge_Interface, this dump always writes model, networkType and portGroupId.
  insert(obj)("ip", ip | skip_empty)("isVhostDriver", is_vhost_driver)("mac", mac | skip_empty)(
      "model", model)("networkType", network_type)("portGroupId", port_group_id)(
      "queues", queues | skip_if(queues == 0))("vlanId",
                                               vlan_id | skip_if(model != NIC_Type::SR_IOV));
  if (vpc && network_type == Network_Type::VPC) insert(obj)("vpc", *vpc);
}

}  // namespace cnware
