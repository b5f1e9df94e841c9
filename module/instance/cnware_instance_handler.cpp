/*
 * Reports a single always-enabled proxy instance to the host and accepts any logon.
 */
#include "module/instance/cnware_instance_handler.h"

#include <memory>

int CNware_Instance_Handler::probe_instances(corvanta::Instance_Map& instances) {
  auto instance = std::make_shared<corvanta::Instance>();
  instance->type = "cnware";
  instance->name = INSTANCE_NAME;
  instance->options.set("is_proxy", true);
  // Assigning by key replaces any entry already under INSTANCE_NAME, so repeated probes keep
  // exactly one proxy instance.
  instances[INSTANCE_NAME] = std::move(instance);
  return 0;
}

std::string& CNware_Instance_Handler::get_state(const std::string&, std::string& state) {
  state = "enabled";
  return state;
}

int CNware_Instance_Handler::logon(const std::string&, const std::string&, const std::string&,
                                   const json_spirit::Object*) {
  return 0;
}
