// The policy-centric changes that the policy tracker hands to its
// subscriber: this policy of this virtual machine was added, removed or
// changed, with a snapshot of what the tracker knows of the machine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/uq/ProtectionPolicy.h"
#include "platform/zulat/MoRef.h"

namespace Tav::PolicyEngine {

enum PolicyUpdateKind : uint32_t { PolicyAdd = 0, PolicyRemove = 1, PolicyUpdate = 2 };

struct VmDiskInfo {
   uint32_t deviceKey = 0;
   int64_t capacityBytes = 0; // 0 until seen
   std::string fileName;      // the backing file's base name; empty until seen
   bool operator==(const VmDiskInfo&) const = default;
};

// Taken when updates are dispatched; never changes afterwards.
class VmInventoryInfo : public Kernix::ObjectImpl {
public:
   Kernix::Ref<Zulat::MoRef> vm;
   std::string instanceUuid; // empty until seen
   std::map<uint32_t, VmDiskInfo> disks;
};

struct PolicyEngineUpdate {
   uint32_t kind = PolicyAdd;
   Kernix::Ref<VmInventoryInfo> vm;
   // The current policy for add and update, the last cached one for remove.
   Kernix::Ref<Uq::ProtectionPolicy> policy;
};

} // namespace Tav::PolicyEngine
