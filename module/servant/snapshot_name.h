// Snapshot_Name: the name the module gives the snapshots it creates,
// "Corvanta-<backup type name>-<seconds>", e.g. "Corvanta-full-1700000000".
// parse() tells the module's own snapshots from anybody else's, so residual
// clean-up never touches a snapshot a user made. A plain value; not
// synchronised.
#pragma once

#include "host/framework/job_names.h"

#include <cstddef>
#include <ctime>
#include <string>

namespace cnware {

class Snapshot_Name {
 public:
  // Token positions of a name.
  enum Field { PRODUCT = 0, SUBTYPE = 1, STAMP = 2 };

  // Type and stamp 0; a non-empty text is parsed at once (see parse()).
  explicit Snapshot_Name(const std::string& text = std::string());

  Snapshot_Name& subtype(corvanta::Job_Definition_Subtype t) {
    type_ = t;
    return *this;
  }
  Snapshot_Name& stamp(time_t t) {
    stamp_ = t;
    return *this;
  }
  corvanta::Job_Definition_Subtype subtype() const { return type_; }
  time_t stamp() const { return stamp_; }
  static const char* product() { return product_; }

  // "<product>-<subtype name>-<stamp>".
  std::string str() const;

  // Reads a name (length 0: up to the terminating zero). Runs of "-" count
  // as one separator; exactly three tokens: the product word, a known
  // subtype name and a stamp of decimal digits. True and the members set on
  // success; false and the members unchanged otherwise.
  bool parse(const char* text, size_t length = 0);

 private:
  static const char* const product_;

  corvanta::Job_Definition_Subtype type_ = static_cast<corvanta::Job_Definition_Subtype>(0);
  time_t stamp_ = 0;
};

}  // namespace cnware
