// What a long-running operation works on, and what it ends with.
//
// LroTarget is one of three: a replication group (the only kind the LRO
// registry keeps per-group books for), a replicated disk, or a free-text id
// for everything else. LroResult is the operation's one result: an optional
// API value (the task's result on success) and a TavError (NONE: success).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/zulat/Any.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class LroTarget {
public:
   static LroTarget Group(const Tav_UUID& id) { return LroTarget(Value(std::in_place_index<0>, id)); }
   static LroTarget Disk(const Tav_DiskUUID& id) { return LroTarget(Value(std::in_place_index<1>, id)); }
   static LroTarget Generic(std::string id) { return LroTarget(Value(std::in_place_index<2>, std::move(id))); }

   // 0 group, 1 disk, 2 generic.
   size_t Index() const { return _value.index(); }
   bool IsGroup() const { return _value.index() == 0; }
   // REQUIRES: IsGroup().
   const Tav_UUID& GroupId() const { return std::get<0>(_value); }

   // "group %1", "disk %1" or "generic id '%1'".
   std::string ToString() const;

private:
   using Value = std::variant<Tav_UUID, Tav_DiskUUID, std::string>;
   explicit LroTarget(Value v)
      : _value(std::move(v))
   {}
   Value _value;
};

inline std::string LroTargetToString(const LroTarget& target) { return target.ToString(); }

struct LroResult {
   Kernix::Ref<Zulat::Any> value;
   TavError error;

   LroResult() = default;
   LroResult(TavError e) // NOLINT: an error alone is a result
      : error(std::move(e))
   {}
   LroResult(Kernix::Ref<Zulat::Any> v, TavError e)
      : value(std::move(v)),
        error(std::move(e))
   {}
};

} // namespace TavServer
