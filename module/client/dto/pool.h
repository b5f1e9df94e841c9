// Pool: a CNware resource pool. Plain record; not synchronised.
#pragma once

#include "module/json_binding/json_binding.h"

#include <string>

namespace cnware {

struct Pool {
  std::string id;
  std::string name;
  std::string remark;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
