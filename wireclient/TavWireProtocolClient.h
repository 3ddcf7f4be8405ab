// TavWireProtocolClient: the replication client of one group, the main
// object of the wire-protocol client library.
//
// The host program calls TavWireProtocolClient_Initialize once, creates one
// client per protected group over its own byte stream, activates the group
// in two halves (BeginActivateGroup, then CompleteActivateGroup), runs
// deltas (one at a time) and per-disk full synchronisations (one per disk
// at a time), and deactivates the group.
//
// Guarantees:
//  - Every operation that takes a completion calls it exactly once.
//    Refusals and outcomes found before any input or output started are
//    delivered on a platform thread-pool work item, never inside the call,
//    so a caller may call while holding its own locks.
//  - Delegate operations are called from the library's threads, never under
//    a lock of the client; the interfaces handed to a delegate may be used
//    from any thread while the delegate holds them.
//  - A client released by its caller lives until its outstanding operations
//    have reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/MirlSlice.h"
#include "shared/TavError.h"
#include "shared/TavWireProtocolClientStream.h"
#include "wireclient/TavWireProtocolStats.h"
#include "wireclient/TavWireType.h"

class TavWireProtocolClient : public virtual Kernix::ObjectImpl {
public:
   using Completion = std::function<void(TavError)>;
   using SentCallback = std::function<void()>;

   struct ActivateGroupSpec : public Kernix::Shared<ActivateGroupSpec> {
      virtual ~ActivateGroupSpec() = default;
      std::string serverAddress; // numeric IPv4 or IPv6
      uint32_t serverPort = 0;
      bool isBroker = false;
      std::string_view securityToken;                                       // the caller's; empty when none
      std::vector<TavWireType::TavWireProtocolClientDisk>* disks = nullptr; // the caller's, updated in place
   };

   class FileInterface : public Kernix::Shared<FileInterface> {
   public:
      virtual ~FileInterface() = default;
      // The digest must come from CreateDigest.
      virtual void SendFileUpdate(TavWireType::FileType type, const std::string& fileName,
                                  TavWireType::TavDigest* digest, TavWireType::Region piece, bool endOfFile,
                                  const uint8_t* data, Completion completion) = 0;
   };

   class FullSyncRegion;

   class SyncInterface : public Kernix::Shared<SyncInterface> {
   public:
      virtual ~SyncInterface() = default;
      // The sent callback runs once, before the completion; after it the data
      // buffer may be reused.
      virtual void SendUpdate(TavWireType::Region region, const uint8_t* data, SentCallback sent,
                              Completion completion) = 0;
      virtual void SendBatchUpdate(const TavWireType::DiskBatchUpdate& batch, SentCallback sent,
                                   Completion completion) = 0;
      virtual void SendZeroes(TavWireType::Region region, SentCallback sent, Completion completion) = 0;
      virtual void Cancel(TavError err) = 0;
      virtual std::string GetDiskId() = 0;
      virtual uint64_t GetDiskSizeBytes() const = 0;
      virtual void EndRegion(FullSyncRegion* region) = 0;
   };

   class FullSyncRegion : public Kernix::Shared<FullSyncRegion> {
   public:
      virtual ~FullSyncRegion() = default;
      virtual TavWireType::Region GetRegion() const = 0;
      virtual const Mirl_Vector* GetExtents() const = 0;
      virtual const Mirl_Vector* GetLocalExtents() const = 0;
      // True when the replica's digest of the chunk equals that of the data
      // (of zeroes without data).
      virtual bool CompareChecksum(TavWireType::Region chunk, const uint8_t* data) const = 0;
   };

   class DeltaSyncDelegate : public Kernix::Shared<DeltaSyncDelegate> {
   public:
      virtual ~DeltaSyncDelegate() = default;
      virtual void FilePhaseBegin(FileInterface* files, Completion completion) = 0;
      virtual void UpdatePhaseBegin(SyncInterface* disk,
                                    std::function<void(TavError, TavWireType::QuiesceType)> completion) = 0;
   };

   class FullSyncDelegate : public Kernix::Shared<FullSyncDelegate> {
   public:
      virtual ~FullSyncDelegate() = default;
      virtual TavError CreateBitmap(uint32_t bits, TavShared::MirlVectorPtr& out) = 0;
      virtual void DestroyBitmap(TavShared::MirlVectorPtr& bitmap) = 0;
      virtual void QueryAllocation(TavWireType::Region region, uint32_t chunkSize,
                                   std::function<void(TavError, TavShared::MirlVectorPtr)> completion) = 0;
      virtual void RegionStart(SyncInterface* sender, FullSyncRegion* region) = 0;
      virtual void Complete(TavError err) = 0;
   };

   struct DeltaSyncSpec : public Kernix::Shared<DeltaSyncSpec> {
      virtual ~DeltaSyncSpec() = default;
      std::string instanceLabel; // at most 64 characters
      uint64_t instanceSequence = 0;
      uint32_t numFilesToReceive = 0;
      std::vector<TavWireType::Disk>* disks = nullptr; // the caller's, kept until the delta completes
      Kernix::Ref<DeltaSyncDelegate> delegate;
   };

   struct FullSyncSpec : public Kernix::Shared<FullSyncSpec> {
      virtual ~FullSyncSpec() = default;
      TavWireType::GroupId groupId;
      TavWireType::TavWireProtocolClientDisk disk; // disk.diskId, disk.localSizeBytes: the bytes to synchronise
      Kernix::Ref<FullSyncDelegate> delegate;
      uint64_t startOffset = 0;
      uint64_t regionSize = 0;
      uint64_t checksumRegionSize = 0;
      uint32_t chunkSize = 0;
      uint32_t maxRegions = 0;
      // Checksum windows of one region at the delegate at once (0 counts as
      // 1): what a region has sent and not yet had acknowledged stays within
      // windowsInFlight × checksumRegionSize.
      uint32_t windowsInFlight = 1;

      const TavWireType::DiskId& diskId() const { return disk.diskId; }
      uint64_t diskSizeBytes() const { return disk.localSizeBytes; }
   };

   struct GetServerStateResponse : public Kernix::Shared<GetServerStateResponse> {
      uint32_t state1 = 0;
      uint32_t state2 = 0;
      std::vector<TavWireType::DiskId> disks;
   };

   static TavError Create(TavWireProtocolClientStream* stream, TavWireType::WireProtocolClientConfig& config,
                          const TavWireType::GroupConfig& group, Kernix::Ref<TavWireProtocolClient>& out);

   virtual TavWireType::WireProtocolClientConfig* GetConfig() = 0;
   virtual void Cancel() = 0;
   virtual TavWireProtocolStats* GetStats() = 0;
   virtual uint64_t ResetCounter(TavWireProtocolClientStream::StatCounter counter) = 0;
   virtual void BeginActivateGroup(const ActivateGroupSpec* spec, Completion completion) = 0;
   virtual void CompleteActivateGroup(Completion completion) = 0;
   virtual void DeactivateGroup(Completion completion) = 0;
   virtual void StartFullSync(const FullSyncSpec* spec) = 0;
   virtual void StartDelta(DeltaSyncSpec* spec, Completion completion) = 0;
   virtual Kernix::Ref<TavWireType::TavDigest> CreateDigest() = 0;
   virtual void GetServerState(std::vector<TavWireType::DiskId> disks, Kernix::Ref<GetServerStateResponse>& response,
                               Completion completion) = 0;

protected:
   ~TavWireProtocolClient() override = default;
};

// Process-wide preparation: starts the compression workers and prepares the
// shared zero extent. REQUIRES: called once before any client is created.
extern "C" void TavWireProtocolClient_Initialize();
extern "C" void TavWireProtocolClient_Uninitialize();
