// The transport provider's view of one group's transport workflow
// (TransportSync, with its statistics view TransportStats), the group
// operations the transport service hands the provider, and the record of
// one library sync (SyncOp).
//
// The provider issues one request at a time per group; every request that
// takes a completion returns at once and completes exactly once, on a worker
// thread, never inside the call. TransportSyncWorkflow.h specifies the
// operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/uqtransport/UqTransport.h"
#include "server/transport/KvMap.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"
#include "wireclient/TavWireType.h"

namespace TavTransport {

namespace TavTransportGroupOps {

struct ActivateGroupOp : public Kernix::Shared<ActivateGroupOp> {
   struct Disk {
      TavWireType::DiskId diskId;
      uint64_t capacityBytes = 0;
      uint64_t currentGeneration = 0;
      uint64_t previousGeneration = 0;
   };
   TavWireType::GroupId groupId;
   std::string instanceUuid;
   std::string targetAddress;
   uint32_t targetPort = 0;
   bool compress = false;
   bool encrypt = false;
   std::vector<Disk> disks;
};

struct ActivateGroupResult {
   struct Disk {
      TavWireType::DiskId diskId;
      uint64_t capacityBytes = 0;
      bool needsFullSync = false;
      uint64_t currentGeneration = 0;
      uint64_t previousGeneration = 0;
   };
   std::vector<Disk> disks;
};

struct GetServerStateResult {
   int32_t staleness = -1; // the last delta's staleness in seconds
   std::vector<TavWireType::DiskId> disksNeedingFullSync;
};

} // namespace TavTransportGroupOps

// One library sync, as the provider parsed it.
struct SyncOp : public Kernix::Shared<SyncOp> {
   UqSyncData* sync = nullptr;
   std::string peId;
   TavWireType::GroupId groupId;
   Kernix::Ref<KvMap> options;
   uint32_t syncType = 0; // 1 delta, 0 full
   std::vector<TavWireType::DiskId> diskIds;
   std::map<std::string, UqUuid> diskKeys;         // disk id text -> library key
   std::map<std::string, std::string> sourceDisks; // source disk path -> disk id text
};

using Completion = std::function<void(TavError)>;

class TransportStats : public Kernix::Shared<TransportStats> {
public:
   virtual ~TransportStats() = default;
   virtual const std::string& GetStatsKey() = 0;
   virtual uint64_t TakeStreamCounter0() = 0;
   virtual uint64_t TakeStreamCounter1() = 0;
   virtual uint64_t TakeGroupCounter0() = 0;
   virtual uint64_t TakeGroupCounter1() = 0;
   virtual uint64_t TakeGroupCounter2() = 0;
   virtual uint64_t TakeGroupCounter3() = 0;
};

class TransportSync : public virtual TransportStats {
public:
   virtual void BeginActivateGroup(Completion completion) = 0;
   virtual TavError GetActivateGroupResult(TavTransportGroupOps::ActivateGroupResult& result) = 0;
   virtual void CompleteActivateGroup(Completion completion) = 0;
   virtual void PerformSync(Completion completion) = 0;
   virtual Kernix::Ref<KvMap> GetSyncResult(TavError& status) = 0;
   virtual void GetServerState(Completion completion) = 0;
   virtual TavError GetServerStateResult(TavTransportGroupOps::GetServerStateResult& result) = 0;
   virtual void GetProgress(Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo& info) = 0;
   virtual void DeactivateGroup(Completion completion) = 0;
   virtual void Cancel(TavError error) = 0;
   virtual void CancelWithCompletion(TavError error, Completion completion) = 0;
   virtual bool IsCanceled() = 0;
   virtual std::string GetGroupId() = 0;
   virtual TavError UpdateSyncOp(Kernix::Ref<SyncOp> op) = 0;
   virtual void WaitForCompletion() = 0;
   virtual bool IsConnectionClosed() = 0;
};

} // namespace TavTransport
