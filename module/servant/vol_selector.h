// Vol_Selector: where one backed-up disk is restored. Three policies:
// Overwrite (the disk's own volume, written in place), Source_Create (a new
// volume in the disk's own storage pool) and Custom_Create (a new volume in
// the pool the restore entry names for the disk). make_selector() picks the
// policy from the restore entry's volume entries, whether the target machine
// is the backed-up machine and the type of the disk's pool.
//
// A selector refers to the records it was made from (the source disk and the
// volume entry), which must outlive it. Used by one thread.
#pragma once

#include "module/client/api_service.h"
#include "module/job/restore_entry.h"
#include "module/servant/cnware_backup_set.h"
#include "module/servant/servant_base.h"

#include <boost/optional.hpp>

#include <ctime>
#include <memory>
#include <string>

namespace cnware {

class Vol_Selector {
 public:
  virtual ~Vol_Selector() = default;

  // The volume to restore into; none (logged) when it could not be made.
  // stamp names new volumes: the servant's start time, shared by every
  // volume of one machine restore unless another restore of the same disk
  // holds that name already (the next free stamp is taken then).
  virtual boost::optional<std::string> target_volume(API_Service& service, time_t stamp) = 0;

  // The policy for src; null when the disk is not to be restored.
  static std::unique_ptr<Vol_Selector> make_selector(const Storage_Pool_Cache& pools,
                                                     const CNware_Backup_Set::Disk& src,
                                                     const Restore_Entry& entry, bool origin_vm);

  // "Corvanta-restore-<vol_id>-<stamp>"
  static std::string new_volume_name(const std::string& vol_id, time_t stamp);

  // The remark given to a new volume.
  void remark(const std::string& text) { remark_ = text; }

 protected:
  std::string remark_;
};

class Overwrite : public Vol_Selector {
 public:
  explicit Overwrite(const CNware_Backup_Set::Disk& src) : src_(src) {}
  boost::optional<std::string> target_volume(API_Service& service, time_t stamp) override;

 private:
  const CNware_Backup_Set::Disk& src_;
};

class Source_Create : public Vol_Selector {
 public:
  explicit Source_Create(const CNware_Backup_Set::Disk& src) : src_(src) {}
  boost::optional<std::string> target_volume(API_Service& service, time_t stamp) override;

 private:
  const CNware_Backup_Set::Disk& src_;
};

class Custom_Create : public Vol_Selector {
 public:
  Custom_Create(const CNware_Backup_Set::Disk& src, const Volume_Entry& entry)
      : src_(src), entry_(entry) {}
  boost::optional<std::string> target_volume(API_Service& service, time_t stamp) override;

 private:
  const CNware_Backup_Set::Disk& src_;
  const Volume_Entry& entry_;
};

}  // namespace cnware
