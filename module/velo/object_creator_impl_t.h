// Object_Creator_Impl_T: a creator service (the host's Object_Creator_T<T>
// as B) that makes objects of type P: create() allocates without throwing
// (null and errno ENOMEM when it cannot), destroy() deletes. Thread-safe: it
// keeps no state.
#pragma once

#include "host/framework/yajl_handler.h"

#include <cerrno>
#include <new>

namespace velo {

// The object type T of a creator base Object_Creator_T<T>.
template <typename B>
struct Created_Object;
template <typename T>
struct Created_Object<corvanta::Object_Creator_T<T>> {
  using type = T;
};

}  // namespace velo

template <typename B, typename P>
class Object_Creator_Impl_T : public B {
 public:
  using object_type = typename velo::Created_Object<B>::type;

  object_type* create() override {
    P* p = new (std::nothrow) P;
    if (!p) errno = ENOMEM;
    return p;
  }
  void destroy(object_type* p) override { delete p; }
};
