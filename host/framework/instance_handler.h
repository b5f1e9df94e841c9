// Instance handlers: how a module tells the host which protectable instances
// it offers on this machine. A module's handler derives from Instance_Handler
// and is loaded as a service object (see service_loader.h); the host calls it
// from one thread at a time.
#pragma once

#include "json/value.h"

#include <ace/Service_Object.h>

#include <map>
#include <memory>
#include <string>

namespace corvanta {

struct Instance {
  std::string type;
  std::string name;
  std::string uuid;
  json_spirit::Object options;
  json_spirit::Object logon_options;

  // {"type", "name", "uuid", "options", "logon_options"}
  json_spirit::Object to_object() const;
};

using Instance_Ptr = std::shared_ptr<Instance>;
using Instance_Map = std::map<std::string, Instance_Ptr>;

class Instance_Handler : public ACE_Service_Object {
 public:
  explicit Instance_Handler(const char* name) : name_(name ? name : "") {}
  ~Instance_Handler() override = default;

  const std::string& name() const { return name_; }

  // Stores the instances it offers into instances; 0 on success.
  virtual int probe_instances(Instance_Map& instances);
  // Sets state to the instance's state ("enabled", "disabled", ...) and returns it.
  virtual std::string& get_state(const std::string& name, std::string& state);
  // Logs on to an instance (user, password, domain, options); 0 on success.
  virtual int logon(const std::string& user, const std::string& password, const std::string& domain,
                    const json_spirit::Object* options);

  int init(int argc, ACE_TCHAR* argv[]) override;
  int fini() override;
  // The states of the instances of the map, by name.
  virtual int get_states(const Instance_Map& instances, std::map<std::string, std::string>& states);
  virtual int logoff(const std::string& name);
  virtual int update_options(const std::string& name, const json_spirit::Object& options);

 private:
  std::string name_;
};

}  // namespace corvanta
