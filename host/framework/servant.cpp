#include "host/framework/servant.h"

namespace corvanta {

void Servant::reset(const char* starter, const std::string& conf, const char* arg1,
                    const char* arg2, const std::string& name) {
  starter_ = starter ? starter : "";
  conf_ = conf;
  name_ = name;
  args_.clear();
  if (arg1) args_.push_back(arg1);
  if (arg2) args_.push_back(arg2);
  options_ = Process_Options();
  options_.program = starter_;
}

}  // namespace corvanta
