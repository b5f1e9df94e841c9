/*
 * Defaults for handlers that override only part of the interface: no instances, state "unknown",
 * logon refused with -1, and 0 from the rest.
 */
#include "host/framework/instance_handler.h"

namespace corvanta {

json_spirit::Object Instance::to_object() const {
  json_spirit::Object o;
  o.set("type", type);
  o.set("name", name);
  o.set("uuid", uuid);
  o.set("options", options);
  o.set("logon_options", logon_options);
  return o;
}

int Instance_Handler::probe_instances(Instance_Map&) {
  return 0;
}

std::string& Instance_Handler::get_state(const std::string&, std::string& state) {
  state = "unknown";
  return state;
}

int Instance_Handler::logon(const std::string&, const std::string&, const std::string&,
                            const json_spirit::Object*) {
  return -1;
}

int Instance_Handler::init(int, ACE_TCHAR*[]) {
  return 0;
}

int Instance_Handler::fini() {
  return 0;
}

int Instance_Handler::get_states(const Instance_Map& instances,
                                 std::map<std::string, std::string>& states) {
  // Calls the virtual get_state for each name, so a handler that overrides only get_state gets
  // this too; every name gets an entry in states.
  for (auto& entry : instances) get_state(entry.first, states[entry.first]);
  return 0;
}

int Instance_Handler::logoff(const std::string&) {
  return 0;
}

int Instance_Handler::update_options(const std::string&, const json_spirit::Object&) {
  return 0;
}

}  // namespace corvanta
