// Snapshot_Value: the snapshot one machine run made: nothing (Snapshot_Null),
// an internal snapshot (Domain_Snapshot) or an external one
// (Custom_Domain_Snapshot). The alternative's index equals its
// Snapshot_Type. Disk backups visit value() with a boost::static_visitor.
// A plain value; not synchronised.
#pragma once

#include "module/client/dto/snapshot.h"
#include "module/velo/check.h"

#include <boost/variant.hpp>

#include <utility>

namespace cnware {

enum class Snapshot_Type : int { Null = 0, INTERNAL = 1, EXTERNAL = 2 };

// No snapshot: creation failed or none was made.
struct Snapshot_Null {};

class Snapshot_Value {
 public:
  using Variant = boost::variant<Snapshot_Null, Domain_Snapshot, Custom_Domain_Snapshot>;

  Snapshot_Value() = default;
  Snapshot_Value(const Domain_Snapshot& snapshot) : value_(snapshot) {}         // NOLINT: a value
  Snapshot_Value(Domain_Snapshot&& snapshot) : value_(std::move(snapshot)) {}   // NOLINT
  Snapshot_Value(const Custom_Domain_Snapshot& snapshot) : value_(snapshot) {}  // NOLINT
  Snapshot_Value(Custom_Domain_Snapshot&& snapshot) : value_(std::move(snapshot)) {}  // NOLINT

  Snapshot_Type type() const { return static_cast<Snapshot_Type>(value_.which()); }
  // True unless no snapshot is held.
  explicit operator bool() const { return type() != Snapshot_Type::Null; }
  bool is_internal() const { return type() == Snapshot_Type::INTERNAL; }
  bool is_external() const { return type() == Snapshot_Type::EXTERNAL; }

  // The held record. Asking for the other kind is a programming error: it
  // logs the check message and yields an empty record.
  const Domain_Snapshot& get_internal() const {
    static const Domain_Snapshot EMPTY;
    if (!VELO_CHECK_TRUE(is_internal())) return EMPTY;
    return boost::get<Domain_Snapshot>(value_);
  }
  const Custom_Domain_Snapshot& get_external() const {
    static const Custom_Domain_Snapshot EMPTY;
    if (!VELO_CHECK_TRUE(is_external())) return EMPTY;
    return boost::get<Custom_Domain_Snapshot>(value_);
  }

  const Variant& value() const { return value_; }

 private:
  Variant value_;
};

}  // namespace cnware
