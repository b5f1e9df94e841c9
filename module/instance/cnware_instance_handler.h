// CNware_Instance_Handler: tells the host that this agent can act as a CNware
// backup proxy: one instance "CNware_Proxy", always enabled, needing no
// logon. Stateless, so safe from any thread.
#pragma once

#include "host/framework/instance_handler.h"

class CNware_Instance_Handler : public corvanta::Instance_Handler {
 public:
  static constexpr const char* INSTANCE_NAME = "CNware_Proxy";

  CNware_Instance_Handler() : corvanta::Instance_Handler("cnware") {}
  ~CNware_Instance_Handler() override = default;

  // Stores a fresh proxy instance under "CNware_Proxy"; other entries stay.
  int probe_instances(corvanta::Instance_Map& instances) override;
  // "enabled" for every name.
  std::string& get_state(const std::string& name, std::string& state) override;
  // Accepts any logon.
  int logon(const std::string& user, const std::string& password, const std::string& domain,
            const json_spirit::Object* options) override;
};
