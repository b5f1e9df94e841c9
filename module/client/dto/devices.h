// Small device records of a machine: CDROM and CDROM_Setting, Floppy, USB
// and Video. Plain records; not synchronised.
#pragma once

#include "module/client/dto/bootable.h"
#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <string>

namespace cnware {

struct CDROM : Bootable {
  int boot_order = 0;
  std::string bus;  // free text, sent back as read
  std::string dev;
  std::string source_file;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
  // {"bus": bus, "dev": dev}
  Object boot_desc() const override;
};

struct CDROM_Setting {
  std::string file;
  std::string pool_name;
  bool is_mount = false;

  CDROM_Setting() = default;
  CDROM_Setting(std::string file_, std::string pool_name_, bool is_mount_)
      : file(std::move(file_)), pool_name(std::move(pool_name_)), is_mount(is_mount_) {}

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Floppy {
  int boot_order = 0;
  std::string source_file;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct USB {
  using Status = USB_Status;

  std::string device_id;
  std::string domain_id;
  std::string domain_recycle_id;
  std::string host_id;
  std::string name;
  Status status = Status::UNUSED;  // key "Status", capital S

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Video {
  using Type = Video_Type;

  Type type = Type::CIRRUS;
  int vram = 0;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
