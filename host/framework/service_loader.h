// Service_Loader: loads service objects through ACE's Service Configurator.
//
// A svc.conf holds one directive per line ('#' starts a comment), e.g.
//   dynamic CNware_Instance_Handler Service_Object * libcnware:_make_CNware_Instance_Handler() ""
//   dynamic JSON_RPC_CNware_List_Handler Service_Object *
//   libcnware:_make_JSON_RPC_CNware_List_Handler() "--slots 20"
// A library name without a path is searched in LD_LIBRARY_PATH (prepend the
// module directory first). The factory is a plain C function
//   ACE_Service_Object* _make_<Name>(void (**gobbler)(void*))
// that stores its _gobble_<Name> partner into the slot; the configurator
// calls the service's init(argc, argv) with the quoted arguments and, on
// close(), fini() and the gobbler. Every directive that fails is logged with
// its reason (library not found, symbol missing, factory or init failed).
// Call from one thread (start-up and shut-down).
#pragma once

#include <ace/Service_Object.h>

#include <string>
#include <vector>

namespace corvanta {

class Service_Loader {
 public:
  // Processes every directive of the file. False when the file cannot be
  // read or some directive failed; errors (when given) receives one reason
  // per failure. Services that loaded stay loaded.
  static bool load_file(const std::string& path, std::vector<std::string>* errors = nullptr);
  static bool load_directive(const std::string& directive, std::string* error = nullptr);
  // The loaded service of that name, or null.
  static ACE_Service_Object* find(const std::string& name);
  template <class T>
  static T* find_as(const std::string& name) {
    return dynamic_cast<T*>(find(name));
  }
  // Finalises and destroys every loaded service.
  static void close();
};

}  // namespace corvanta
