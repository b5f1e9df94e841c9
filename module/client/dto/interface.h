// Network interface records of a machine: Bridge_Interface (as CNware
// reports it), Bridge_Interface_Setting (an interface to add) and their VPC
// attachments VPC and VPC_Setting. Plain records; not synchronised.
#pragma once

#include "module/client/dto/bootable.h"
#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <optional>
#include <string>

namespace cnware {

struct VPC {
  std::string private_net_id;
  std::string private_net_name;
  std::string vpc_id;
  std::string vpc_name;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct VPC_Setting {
  std::string private_net_id;
  std::string vpc_id;

  VPC_Setting() = default;
  explicit VPC_Setting(const VPC& vpc) : private_net_id(vpc.private_net_id), vpc_id(vpc.vpc_id) {}

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Bridge_Interface : Bootable {
  int boot_order = 0;
  std::string interface_id;
  std::string ip;
  bool is_enabled = false;
  bool is_vhost_driver = false;
  std::string mac;
  NIC_Type model = NIC_Type::UNKNOWN;
  Network_Type network_type = Network_Type::UNKNOWN;
  std::string port_group_id;
  std::string port_group_name;
  std::string port_group_type;
  int queues = 0;
  std::string vlan_id;     // written only for SR_IOV interfaces
  std::optional<VPC> vpc;  // written only for VPC interfaces

  // A "vpc" object that fails to load fails the interface.
  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
  // {"mac": mac}
  Object boot_desc() const override;
};

struct Bridge_Interface_Setting {
  std::string ip;
  bool is_vhost_driver = false;
  std::string mac;
  NIC_Type model = NIC_Type::HIGH_SPEED;
  Network_Type network_type = Network_Type::CLASSICAL;
  std::string port_group_id;
  int queues = 0;
  std::string vlan_id;
  std::optional<VPC_Setting> vpc;

  Bridge_Interface_Setting() = default;
  // The setting that recreates an interface of an existing machine.
  explicit Bridge_Interface_Setting(const Bridge_Interface& nic);

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
