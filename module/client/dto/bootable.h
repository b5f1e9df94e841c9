// Bootable: a device that can take part in a machine's boot order (disks,
// CD-ROM drives, network interfaces). boot_desc() is the object that names
// the device in a boot order sent to CNware.
#pragma once

#include "json/json_spirit.h"

namespace cnware {

struct Bootable {
  Bootable() = default;
  Bootable(const Bootable&) = default;
  Bootable(Bootable&&) = default;
  Bootable& operator=(const Bootable&) = default;
  Bootable& operator=(Bootable&&) = default;
  virtual ~Bootable() = default;

  virtual json_spirit::Object boot_desc() const = 0;
};

}  // namespace cnware
