// The data-protection daemon's protection service (Uq::ProtectionService)
// and its records, as the source side calls it over the daemon's SOAP
// service.
//
// Contract the system relies on:
//  - Every operation takes a description and returns at once with a record whose
//    task (an Orv::Task of the daemon) carries the outcome: success, or
//    state 3 with one of the faults of Wyd.h. A refused call throws that
//    fault instead and starts nothing. The caller follows the task (the
//    daemon connection's task monitor) and may cancel it.
//  - A snapshot's record names the new snapshot at once; the snapshot is
//    usable once the task succeeded. A snapshot exists until it is retired
//    or cancelled; while one exists, another snapshot of the entity is
//    refused with SnapshotInProgress naming it (unless the request names it
//    as the active one).
//  - A sync hands the named transport provider the request's options, sync
//    type and disk bindings; its successful task's result holds the
//    provider's results (GetTransportProviderResults), a failed sync's
//    SnapshotTransportFault holds them too.
//  - Persistent data is stored per protected entity and device key: an
//    update replaces the listed keys' items, a read answers the asked
//    device keys with what is stored (an item never stored has an empty
//    value). It survives snapshots, syncs and the daemon's restarts.
//  - Stubs are used by one thread at a time, like every Orv stub.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/orv/Agent.h"
#include "platform/uq/Wyd.h"

namespace Uq {

// One key and its value (the platform's key/value record).
struct KeyValue {
   std::string key;
   std::string value;
   bool operator==(const KeyValue&) const = default;
};

// Which daemon disk each protected disk (its device key) is, for the
// transport.
struct VirtualMachineUserIdBinding {
   struct DiskIdBinding {
      int32_t deviceKey = 0;
      std::string diskId;
   };
   std::vector<DiskIdBinding> disks;
};

struct VirtualMachineDiskPersistentDataItem {
   // The disk's generations: previous and current, unsigned decimal joined
   // by a comma ("0,7").
   static constexpr const char* VIRTUALMACHINEPERSISTENTDATAKEY_DISKGENERATIONS = "diskGenerations";

   int32_t deviceKey = 0;
   std::vector<KeyValue> items;
   const std::vector<KeyValue>& GetItems() const { return items; }
};

struct ProtectedEntityPersistentOptions {
   std::vector<VirtualMachineDiskPersistentDataItem> persistentDataItems;
   const std::vector<VirtualMachineDiskPersistentDataItem>& GetPersistentDataItems() const
   {
      return persistentDataItems;
   }
};

class ProtectionService : public Orv::RemoteObject {
public:
   static constexpr const char* kTypeName = "UqProtectionService";
   using Orv::RemoteObject::RemoteObject;

   enum class SnapshotType : int32_t { crashConsistent = 0 };
   enum class SyncType : int32_t { full = 0, delta = 1 };

   struct SnapshotOp {
      struct Spec {
         Kernix::Ref<VirtualMachineProtectedEntity> entity;
         SnapshotType type = SnapshotType::crashConsistent;
         std::optional<std::string> activeSnapshotId;
         std::optional<std::string> policyString;
      };
      Kernix::Ref<Zulat::MoRef> task;
      std::string snapshotId;
   };

   struct SyncOp {
      struct Spec {
         Kernix::Ref<VirtualMachineProtectedEntity> entity;
         std::optional<std::string> snapshotId; // a delta's snapshot
         SyncType type = SyncType::full;
         std::optional<std::string> id;
         std::string opId;
         std::string transportProvider;
         std::vector<KeyValue> options;
         VirtualMachineUserIdBinding binding;
         std::optional<std::string> policyString;
      };
      struct TaskResult {
         std::vector<KeyValue> transportProviderResults;
         const std::vector<KeyValue>& GetTransportProviderResults() const { return transportProviderResults; }
         // The result of a successful sync task (Orv::TaskInfo::result).
         static TaskResult FromNode(const Zulat::SoapNode& node);
      };
      Kernix::Ref<Zulat::MoRef> task;
   };

   struct RetireSnapshotOp {
      struct Spec {
         Kernix::Ref<VirtualMachineProtectedEntity> entity;
         std::string snapshotId;
         std::optional<std::string> policyString;
      };
      Kernix::Ref<Zulat::MoRef> task;
   };

   struct CancelSnapshotOp {
      struct Spec {
         Kernix::Ref<VirtualMachineProtectedEntity> entity;
         std::string snapshotId;
         std::optional<std::string> policyString;
      };
      Kernix::Ref<Zulat::MoRef> task;
   };

   struct PersistentDataOp {
      // Items name the device keys to read (their values are ignored).
      struct ReadSpec {
         Kernix::Ref<VirtualMachineProtectedEntity> entity;
         std::optional<std::string> policyString;
         std::vector<ProtectedEntityPersistentOptions> persistentOptions;
      };
      struct UpdateSpec {
         Kernix::Ref<VirtualMachineProtectedEntity> entity;
         std::optional<std::string> policyString;
         std::vector<ProtectedEntityPersistentOptions> persistentOptions;
      };
      struct TaskResult {
         std::vector<ProtectedEntityPersistentOptions> pePersistentOptions;
         const std::vector<ProtectedEntityPersistentOptions>& GetPePersistentOptions() const
         {
            return pePersistentOptions;
         }
         static TaskResult FromNode(const Zulat::SoapNode& node);
      };
      Kernix::Ref<Zulat::MoRef> task;
   };

   // Each throws the daemon's fault (Wyd.h) when the call is refused.
   SnapshotOp Snapshot(const SnapshotOp::Spec& spec) const;
   SyncOp Sync(const SyncOp::Spec& spec) const;
   RetireSnapshotOp RetireSnapshot(const RetireSnapshotOp::Spec& spec) const;
   CancelSnapshotOp CancelSnapshot(const CancelSnapshotOp::Spec& spec) const;
   PersistentDataOp ReadPersistentData(const PersistentDataOp::ReadSpec& spec) const;
   PersistentDataOp UpdatePersistentData(const PersistentDataOp::UpdateSpec& spec) const;
};

} // namespace Uq
