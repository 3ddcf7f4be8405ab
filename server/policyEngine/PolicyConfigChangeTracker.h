// PolicyConfigChangeTracker: turns the protection policies stored on the
// local host's virtual machines (Base64 SOAP text under the extra-
// configuration key "uq_protection_policy") into policy-centric updates for
// its subscriber (the source-side manager).
//
// It keeps, per machine seen in the inventory, the instance uuid, the disks
// (device key, capacity, backing file name) and the last decoded policy
// set; each batch of inventory changes is turned into at most one pending
// update per policy identifier, then dispatched, one list per policy type,
// without the tracker's lock held.
//
// A change whose value is malformed is logged, reported by the failure
// event, and skipped: the batch's other changes are still handled and
// dispatched.
//
// Threads: one lock guards the state, the subscribers and the cache;
// inventory updates arrive on the property-collector delivery thread,
// Subscribe on its caller's. Subscribers run on the delivery thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "platform/kernix/Channel.h"
#include "server/policyEngine/PolicyConfigMonitor.h"
#include "server/policyEngine/PolicyEngineUpdate.h"
#include "shared/TavError.h"

namespace TavServer {
class HostImpl;
}

namespace Tav::PolicyEngine {

class PolicyConfigChangeTracker : public Kernix::ObjectImpl {
public:
   enum ConnectionState : uint32_t { NONE = 0, CONNECTION_UP = 1, CONNECTION_DOWN = 2, STOPPED = 3 };
   enum PolicyType : uint32_t { TAV = 0, UNKNOWN = 1 };
   using Subscriber = std::function<void(const std::vector<PolicyEngineUpdate>&)>;

   static constexpr const char* kPolicyKey = "uq_protection_policy";
   // What the tracker watches on every virtual machine, in this order.
   static constexpr const char* kExtraConfigPath = "config.extraConfig";
   static constexpr const char* kInstanceUuidPath = "config.instanceUuid";
   static constexpr const char* kDevicePath = "config.hardware.device";

   // The process-wide tracker, made in state NONE on first use.
   static Kernix::Ref<PolicyConfigChangeTracker> GetInstance();

   // From NONE: follows the local host's agent connection on
   // "/tavd/HostManager" (a filter while it is up) and connects at once.
   // Any other state: logged and ignored.
   void Start();
   uint32_t GetState();

   // "Cannot subscribe, connection stopped." in STOPPED; "Cannot subscribe,
   // already exists." for a type that has a subscriber.
   TavError Subscribe(PolicyType type, Subscriber subscriber);

   // One batch of object updates from the inventory filter.
   void OnInventoryUpdates(const Zulat::Core::ObjectUpdateArray& updates);

   // Where the failure event of an undecodable policy is posted (none: not
   // posted).
   void SetLocalHost(Kernix::Ref<TavServer::HostImpl> host);

   static const char* StateName(uint32_t state);
   static const char* TypeName(uint32_t type);

   // Decodes one policy value (text, or an option value's text); none when
   // it cannot be decoded (logged, the failure event posted). Throws
   // Kernix::TypeMismatchException for a value that is neither.
   // REQUIRES: the lock is held.
   Kernix::Ref<Uq::ProtectionPolicySet> DecodePolicySet(const Zulat::MoRef& vm, const Zulat::SoapNode& value);

protected:
   ~PolicyConfigChangeTracker() override = default;

private:
   struct CacheEntry {
      Kernix::Ref<Zulat::MoRef> vm;
      std::string instanceUuid;
      std::map<uint32_t, VmDiskInfo> disks;
      Kernix::Ref<Uq::ProtectionPolicySet> policies;
   };
   struct Pending {
      Kernix::Ref<Zulat::MoRef> vm;
      uint32_t kind = PolicyAdd;
      Kernix::Ref<Uq::ProtectionPolicy> policy;
   };
   using Table = std::map<std::string, Pending>;

   void Record(Table& table, const Kernix::Ref<Uq::ProtectionPolicy>& policy, const CacheEntry& entry, uint32_t kind);
   void RecordAll(Table& table, const CacheEntry& entry, uint32_t kind);
   void RecordDiskChange(Table& table, const CacheEntry& entry);
   void DiffPolicies(Table& table, const CacheEntry& entry, const Uq::ProtectionPolicySet* current);
   void HandleChange(Table& table, CacheEntry& entry, Zulat::Core::ObjectUpdate::Kind kind,
                     const Zulat::Core::PropertyChange& change);
   void HandleExtraConfigChange(Table& table, CacheEntry& entry, Zulat::Core::ObjectUpdate::Kind kind,
                                const Zulat::Core::PropertyChange& change);
   void HandleInstanceUuidChange(Table& table, CacheEntry& entry, Zulat::Core::ObjectUpdate::Kind kind,
                                 const Zulat::Core::PropertyChange& change);
   void HandleDeviceChange(Table& table, CacheEntry& entry, Zulat::Core::ObjectUpdate::Kind kind,
                           const Zulat::Core::PropertyChange& change);
   void MergeDisk(Table& table, CacheEntry& entry, const Zulat::SoapNode& device);
   void SetFileName(Table& table, CacheEntry& entry, VmDiskInfo& disk, const std::string& path);
   void PostFailureEvent(const Zulat::MoRef& vm);
   // REQUIRE: the lock is held.
   void OnConnectLocked();
   void OnDisconnectLocked();

   std::mutex _lock;
   uint32_t _state = NONE;
   std::map<uint32_t, Subscriber> _subscribers;
   Kernix::Ref<PolicyConfigMonitor> _monitor;
   Kernix::Ref<TavServer::HostImpl> _localHost;
   Kernix::Ref<Kernix::Service::ChannelReader> _channel;
   std::unordered_map<std::string, CacheEntry> _cache;

public:
   PolicyConfigChangeTracker();
};

} // namespace Tav::PolicyEngine
