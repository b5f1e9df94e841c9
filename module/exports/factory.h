// The module's exported service factories, in the form ACE's Service
// Configurator loads ("libcnware:_make_<Name>()"): plain C linkage,
//   ACE_Service_Object* _make_<Name>(ACE_Service_Object_Exterminator* gobbler)
// stores _gobble_<Name> into *gobbler when given and creates the service
// without throwing (null and errno ENOMEM when it cannot);
//   void _gobble_<Name>(void* service)
// destroys it through its virtual destructor; a parser creator
// (CNWARE_PARSER_FACTORY_DEFINE) first gets fini().
#pragma once

#include <ace/Service_Config.h>
#include <ace/Service_Object.h>

#include <cerrno>
#include <new>

#define CNWARE_FACTORY_DEFINE(NAME, CLASS)                                                \
  extern "C" void _gobble_##NAME(void* p) {                                               \
    delete static_cast<ACE_Service_Object*>(p);                                           \
  }                                                                                       \
  extern "C" ACE_Service_Object* _make_##NAME(ACE_Service_Object_Exterminator* gobbler) { \
    if (gobbler) *gobbler = _gobble_##NAME;                                               \
    ACE_Service_Object* service = new (std::nothrow) CLASS;                               \
    if (!service) errno = ENOMEM;                                                         \
    return service;                                                                       \
  }

#define CNWARE_PARSER_FACTORY_DEFINE(NAME, CLASS)                                         \
  extern "C" void _gobble_##NAME(void* p) {                                               \
    ACE_Service_Object* service = static_cast<ACE_Service_Object*>(p);                    \
    if (!service) return;                                                                 \
    service->fini();                                                                      \
    delete service;                                                                       \
  }                                                                                       \
  extern "C" ACE_Service_Object* _make_##NAME(ACE_Service_Object_Exterminator* gobbler) { \
    if (gobbler) *gobbler = _gobble_##NAME;                                               \
    ACE_Service_Object* service = new (std::nothrow) CLASS;                               \
    if (!service) errno = ENOMEM;                                                         \
    return service;                                                                       \
  }
