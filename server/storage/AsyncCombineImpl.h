// AsyncCombineImpl: one running asynchronous combine or copy (AsyncCombine.h
// gives the contract callers rely on).
//
// Lifecycle: created -> Start (registered, StartJob queued on the thread
// pool) -> node prepared, device made, mirror installed, copy started ->
// driven by the driver's events (bitmap requests on AllocatedBlocksWorkQueue,
// the end on CombineFinalizeQueue) -> Finish -> Complete (cleaned up,
// completion called, unregistered). A failure before the copy starts goes
// straight to Complete. Finish and Complete run once, whichever way the end
// is reached.
//
// Thread safety: the combine's lock serialises bitmap transfers, stops,
// Finish and Cleanup; the completion is called without it. Events only
// queue work (they arrive on the kernel event listener's poll thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/helpers/Mirl.h"
#include "platform/kernix/Object.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/trus/TrusLib.h"
#include "server/storage/AsyncCombine.h"
#include "server/storage/DiskHandleGuard.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

class AsyncCombineImpl : public Kernix::ObjectImpl {
public:
   static constexpr uint64_t kRegionChunks = 0x400000;

   // targetPath: an invalid Path for a combine.
   AsyncCombineImpl(const Path& diskPath, ParvLibHandle chain, uint32_t linkCount, const Path& targetPath,
                    AsyncCombineProgressFn progress, AsyncCombineCompletion done);
   AsyncCombineImpl(const AsyncCombineImpl&) = delete;
   AsyncCombineImpl& operator=(const AsyncCombineImpl&) = delete;

   // "disk: <disk path>, dev: <node path>".
   std::string ToString() const override;

   void Start();
   // Called by the registry for each driver event naming this combine.
   void OnHvkEvent(uint32_t type);

private:
   ~AsyncCombineImpl() override;

   bool IsCopy() const { return _targetPath.IsValid(); }
   // The disk the driver works on: the target of a copy, else the chain.
   ParvLibHandle WorkHandle() const { return IsCopy() ? _targetHandle.Get() : _chain; }

   void StartJob();
   TavError PrepareNode(const ParvLibInfo& info);
   TavError MakeFdsDevice(const ParvLibInfo& info);
   TavError InstallMirrorDriver(const ParvLibInfo& info);
   TavError StartCombine();
   void SendRegion(uint64_t regionStart);
   TrusLibError SendRegionBitmapLocked(uint32_t chunkBytes, uint32_t numBits, uint64_t regionStart, void* bits);
   // REQUIRES: l holds the combine's lock (released and taken again around
   // Finish when the stop request fails).
   void Stop(std::unique_lock<std::mutex>& l, TavError error);
   void Finish();
   void Complete();
   // REQUIRES: the combine's lock is held.
   void Cleanup();
   TavError DisconnectNode();
   TrusLibError SendFunction(uint32_t function, void* data, uint32_t length);

   mutable std::mutex _lock;
   const Path _diskPath;
   ParvLibHandle _chain;
   const uint32_t _linkCount;
   const Path _targetPath;
   DiskHandleGuard _targetHandle;
   AsyncCombineProgressFn _progress;
   AsyncCombineCompletion _done;
   bool _deviceMade = false;
   std::atomic<uint64_t> _nextRegion{0};
   uint64_t _diskId = ~0ull;
   uint64_t _fhid = ~0ull;
   bool _sparse = false;
   char* _cowNodePath = nullptr;
   TrusLibHandle _cowHandle = 0;
   std::string _nodePath;
   std::string _nodeName;
   uint64_t _capacity = 0;
   uint32_t _mirrorId = 0;
   uint64_t _mirrorValue = ~0ull;
   TrusLibHandle _deviceHandle = 0;
   TavError _error;
   uint64_t _chunkSize = 1;
   Mirl_Vector* _bitmap = nullptr;
   bool _finished = false; // Finish has begun; nothing may touch the chain after it
   bool _completed = false;
};

} // namespace TavServer
