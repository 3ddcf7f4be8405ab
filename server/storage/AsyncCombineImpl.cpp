#include "server/storage/AsyncCombineImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/kernel/FeatureSwitch.h"
#include "platform/kernel/HvkDevice.h"
#include "platform/kernel/QmrDriver.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/nep/Nep.h"
#include "server/core/TavWorkQueue.h"
#include "server/storage/AsyncCombineOptions.h"
#include "server/storage/AsyncCombineRegistry.h"
#include "server/storage/HvkEventListener.h"
#include "shared/HostLayout.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {


template <class... A>
void Log(int level, const char* fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::ConsolidateLog(), level, fmt, args...);
}

std::string PathText(const Path& p) { return p.IsValid() ? p.FullPath() : std::string("<unknown>"); }

std::string Hex(uint64_t v)
{
   char b[24];
   std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
   return b;
}

template <class T>
void PutAt(uint8_t* buf, size_t offset, T v)
{
   std::memcpy(buf + offset, &v, sizeof v);
}

template <class T>
T GetAt(const uint8_t* buf, size_t offset)
{
   T v;
   std::memcpy(&v, buf + offset, sizeof v);
   return v;
}

// Fault-injection values.
constexpr HVK_ReturnStatus kStressMakeDevStatus = 0x0bad0007;
constexpr uint64_t kStressStartCombine = 0xb0002;
constexpr uint64_t kStressSendBitmap = 0xa0002;

} // namespace

AsyncCombineImpl::AsyncCombineImpl(const Path& diskPath, ParvLibHandle chain, uint32_t linkCount,
                                   const Path& targetPath, AsyncCombineProgressFn progress, AsyncCombineCompletion done)
   : _diskPath(diskPath),
     _chain(chain),
     _linkCount(linkCount),
     _targetPath(targetPath),
     _progress(std::move(progress)),
     _done(std::move(done))
{}

AsyncCombineImpl::~AsyncCombineImpl()
{
   Mirl_Free(_bitmap);
   std::free(_cowNodePath);
}

std::string AsyncCombineImpl::ToString() const
{
   return Kernix::ASPrint("disk: %1, dev: %2", PathText(_diskPath), _nodePath);
}

void AsyncCombineImpl::Start()
{
   Kernix::Ref<AsyncCombineImpl> self(this);
   AsyncCombineRegistry* registry = AsyncCombineRegistry::Get();
   if (registry == nullptr || AsyncCombineRegistry::ControlNodeFd() < 0) {
      // Without the control node no device could be removed again.
      Kernix::System::GetThreadPool()->Queue([self]() {
         TavError err = TavError::NewTav(TavErrorCode::StorageOpNotSupported)
                           .Comment("The qmr mirror driver control node is not open");
         err.SetPath(self->_diskPath);
         self->_done(err);
      });
      return;
   }
   registry->Register(self);
   Kernix::System::GetThreadPool()->Queue([self]() { self->StartJob(); });
}

void AsyncCombineImpl::StartJob()
{
   ParvLibInfo* info = nullptr;
   TavError err;
   try {
      ParvLibError st = ParvLib_GetInfo(_chain, &info);
      if (st != PARVLIB_SUCCESS) {
         err = TavError::NewParvLib(st, _diskPath).Comment("On getting disk info");
      } else {
         if (FeatureSwitch_IsOn(kDiskChunkSizeFeature) != 0) {
            // A chunk of no whole sector would make every region start at 0
            // and the driver refuse the bitmaps.
            _chunkSize = std::max<uint64_t>(1, info->diskFlags >> 9);
         }
         err = PrepareNode(*info);
         if (!err) {
            err = StartCombine();
         }
      }
   } catch (const std::system_error& e) {
      // A step that could not get what it needed (a host out of threads)
      // fails the combine like any other error: its caller waits for it.
      err = TavError::NewErrno(e.code().value());
      err.SetPath(_diskPath).Comment("On starting the combine: %1", e.what());
   } catch (const std::exception& e) {
      err = TavError::New().SetPath(_diskPath).Comment("On starting the combine: %1", e.what());
   }
   ParvLib_FreeInfo(info);
   if (err) {
      {
         std::lock_guard<std::mutex> g(_lock);
         if (!_error) {
            _error = err;
         }
      }
      Complete();
   }
}

TavError AsyncCombineImpl::PrepareNode(const ParvLibInfo& info)
{
   Log(Kernix::Service::Logger::LEVEL_INFO, "Installing qmirror driver for '%1'\n", PathText(_diskPath));
   if (IsCopy()) {
      ParvLibError st = ParvLib_Open(_targetPath.FullPath().c_str(), 0x8008, _targetHandle.Out());
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, _targetPath).Comment("Failed to open target disk for qmmirror copy");
      }
   }
   ParvLibHandle handle = WorkHandle();
   const uint32_t position = _linkCount - 1;
   uint32_t createType = 0;
   ParvLibError st = ParvLib_GetDiskCreateTypeAtOffset(handle, position, &createType);
   if (st != PARVLIB_SUCCESS) {
      return TavError::NewParvLib(st, _diskPath).Comment("On getting disk create type");
   }
   _diskId = info.diskId;
   _sparse = ParvLib_IsSparse(createType) != 0;
   if (_sparse) {
      std::free(_cowNodePath);
      _cowNodePath = nullptr;
      st = ParvLib_OpenCOWNodeAtOffset(handle, position, _diskId, &_cowNodePath, &_cowHandle, &_fhid);
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, _diskPath).Comment("On opening COW node");
      }
   } else {
      st = ParvLib_GetDiskFHIDAtOffset(handle, position, &_fhid, 0);
      if (st != PARVLIB_SUCCESS) {
         return TavError::NewParvLib(st, _diskPath).Comment("On getting disk FHID");
      }
   }
   _nodePath = TavShared::HostLayout::DevicesDir() + "/qmr/" + Hex(_diskId) + "-" + Hex(_fhid) + "-consolidate";
   char* base = nullptr;
   if (Nep_SplitName(_nodePath.c_str(), nullptr, &base) != 0 || base == nullptr) {
      std::abort(); // "_qmrNodePath != nullptr": out of memory
   }
   _nodeName = base;
   std::free(base);
   _capacity = info.capacity;
   return InstallMirrorDriver(info);
}

TavError AsyncCombineImpl::MakeFdsDevice(const ParvLibInfo& info)
{
   std::vector<uint8_t> req(QMR_DEVICE_REQUEST_SIZE, 0);
   std::memcpy(req.data() + QMR_REQ_NODE_NAME, _nodeName.data(),
               std::min<size_t>(_nodeName.size(), QMR_NODE_NAME_MAX - 1));
   PutAt<uint64_t>(req.data(), QMR_REQ_DISK_ID, _diskId);
   PutAt<uint64_t>(req.data(), QMR_REQ_FHID, _fhid);
   PutAt<uint32_t>(req.data(), QMR_REQ_LINK_POSITION, _linkCount - 1);
   req[152] = 0;
   req[153] = 1;
   req[QMR_REQ_SPARSE] = _sparse ? 1 : 0;
   req[155] = 0;
   PutAt<uint64_t>(req.data(), QMR_REQ_ONE_SHL_32, uint64_t(1) << 32);
   PutAt<uint32_t>(req.data(), QMR_REQ_BITMAP_TIMEOUT_MS, TavConfigOpts::copyBitmapTimeoutSec() * 1000u);
   PutAt<uint32_t>(req.data(), QMR_REQ_BITMAP_LOG_INTERVAL_MS, TavConfigOpts::missingBitmapLogIntervalSec() * 1000u);
   req[178] = 1;
   PutAt<uint64_t>(req.data(), QMR_REQ_CAPACITY_BYTES, _capacity * PARVLIB_SECTOR_SIZE);
   PutAt<uint32_t>(req.data(), QMR_REQ_DISK_FLAGS, info.diskFlags);
   Kernix::Ref<HvkEventListener> listener = HvkEventListener::Get(0);
   const std::string channel = listener ? listener->GetChannelName() : std::string();
   std::memcpy(req.data() + QMR_REQ_CHANNEL, channel.data(),
               std::min<size_t>(channel.size(), QMR_CHANNEL_NAME_MAX - 1));
   req[263] = 0;
   PutAt<uint64_t>(req.data(), QMR_REQ_COOKIE, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));

   HVK_ReturnStatus status;
   TavError stress;
   if (Kernix::GetRandomStressOptionHit(AsyncCombineOptions::errorsFailFDSMakeDev)) {
      status = kStressMakeDevStatus;
      stress = TavError::NewHvk(status).Comment("STRESS: Failing Norvik_FDSMakeDev.");
   } else {
      int32_t sysErr = 0;
      status = Hvk_MakeDevice(QMR_DEVICE_CLASS, req.data(), static_cast<uint32_t>(req.size()), &sysErr);
   }
   if (status != 0) {
      TavError err = stress ? stress : TavError::NewHvk(status);
      return err.SetPath(_diskPath).Comment("On making FDS device");
   }
   _deviceMade = true;
   return TavError::NONE;
}

TavError AsyncCombineImpl::InstallMirrorDriver(const ParvLibInfo& info)
{
   if (TavError err = MakeFdsDevice(info)) {
      return err;
   }
   Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Installing QMR node %1 for disk %2", _nodePath, PathText(_diskPath));
   if (Kernix::GetRandomStressOptionHit(AsyncCombineOptions::errorsFailInstallMirrorDriver)) {
      return TavError::NewParvLib(PARVLIB_ERR_FAILED, _diskPath)
         .Comment("STRESS: Failing to install mirror driver")
         .Comment("On installing mirror driver");
   }
   uint64_t local = 0;
   // A copy reads the source and mirrors the writes made to it meanwhile.
   ParvLibError st = IsCopy()
                        ? ParvLib_InstallMirrorDriver(WorkHandle(), _nodePath.c_str(), 1, &_mirrorId, &_mirrorValue,
                                                      &_deviceHandle, _chain, PARVLIB_MIRROR_COPY_SOURCE)
                        : ParvLib_InstallMirrorDriver(WorkHandle(), _nodePath.c_str(), 1, &_mirrorId, &_mirrorValue,
                                                      &_deviceHandle, &local, 0);
   if (st != PARVLIB_SUCCESS) {
      _mirrorId = 0;
      return TavError::NewParvLib(st, _diskPath).Comment("On installing mirror driver");
   }
   return TavError::NONE;
}

TrusLibError AsyncCombineImpl::SendFunction(uint32_t function, void* data, uint32_t length)
{
   QmrFunctionRecord rec{function, length, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data))};
   TrusLibIoctlArgs args{};
   args.command = QMR_CONTROL_COMMAND;
   args.function = &rec;
   return TrusLib_Ioctl(_deviceHandle, &args);
}

TavError AsyncCombineImpl::StartCombine()
{
   Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Starting qmirror combine for '%1'", PathText(_diskPath));
   std::lock_guard<std::mutex> g(_lock);
   if (Kernix::GetRandomStressOptionHit(AsyncCombineOptions::errorsFailStartCombine)) {
      return TavError::NewTrusLib(kStressStartCombine, _diskPath)
         .Comment("STRESS: Failing StartCombine")
         .Comment("On starting IOCTL");
   }
   TrusLibError e = SendFunction(QMR_FN_START_COPY, nullptr, 0);
   if (e != TRUSLIB_SUCCESS) {
      return TavError::NewTrusLib(e, _diskPath).Comment("On starting IOCTL");
   }
   return TavError::NONE;
}

void AsyncCombineImpl::OnHvkEvent(uint32_t type)
{
   Kernix::Ref<AsyncCombineImpl> self(this);
   if (type == QMR_EVENT_BITMAP_REQUEST) {
      const uint64_t region = _nextRegion.fetch_add(kRegionChunks);
      TavWorkQueue::Queue(TavWorkQueue::AllocatedBlocksWorkQueue, false,
                          [self, region]() { self->SendRegion(region); });
   } else if (type == QMR_EVENT_COPY_ENDED) {
      Log(Kernix::Service::Logger::LEVEL_INFO, "qmirror driver done for '%1'", ToString());
      TavWorkQueue::Queue(TavWorkQueue::CombineFinalizeQueue, false, [self]() { self->Finish(); });
   } else {
      std::unique_lock<std::mutex> l(_lock);
      Log(Kernix::Service::Logger::LEVEL_INFO, "Got unexpected function %1 for %2", type, PathText(_diskPath));
      Stop(l, TavError::NewTav(TavErrorCode::StorageOpNotSupported).Comment("Unexpected HVK event: %1", type));
   }
}

void AsyncCombineImpl::SendRegion(uint64_t regionStart)
{
   if (_progress) {
      const uint64_t done = regionStart * _chunkSize;
      uint64_t pct = _capacity != 0 ? done * 100 / _capacity : 0;
      int32_t percent = static_cast<int32_t>(pct > 97 ? 97 : pct);
      if (!_progress(percent)) {
         Log(Kernix::Service::Logger::LEVEL_INFO, "User request to cancel combine for '%1'", ToString());
         std::unique_lock<std::mutex> l(_lock);
         Stop(l, TavError::NewTav(TavErrorCode::TaskCanceled).Comment("User consolidation cancel."));
         return;
      }
   }
   std::unique_lock<std::mutex> l(_lock);
   if (_error || _finished) {
      return;
   }
   Mirl_Free(_bitmap);
   _bitmap = nullptr;
   ParvLibError st;
   TavError stress;
   if (Kernix::GetRandomStressOptionHit(AsyncCombineOptions::errorsFailGetAllocatedChunks)) {
      st = PARVLIB_ERR_FAILED;
      stress = TavError::NewParvLib(st, _diskPath).Comment("STRESS: Failing ParvLib_GetAllocatedChunks");
   } else {
      uint64_t count = kRegionChunks;
      st = ParvLib_GetAllocatedChunks(_chain, 0, _linkCount - 1, _chunkSize, _chunkSize * regionStart, 2, 0, 0, &count,
                                      &_bitmap);
   }
   if (st != PARVLIB_SUCCESS) {
      TavError err = stress ? stress : TavError::NewParvLib(st, _diskPath);
      err.Comment("On getting alloc info for consolidation");
      Log(Kernix::Service::Logger::LEVEL_INFO, "Failed to get alloc info for '%1': %2", ToString(), err.Summarize());
      Stop(l, err);
      return;
   }
   const bool stressBitmap = Kernix::GetRandomStressOptionHit(AsyncCombineOptions::errorsFailSendRegionBitmap);
   TrusLibError e = stressBitmap ? kStressSendBitmap
                                 : SendRegionBitmapLocked(static_cast<uint32_t>(_chunkSize * PARVLIB_SECTOR_SIZE),
                                                          static_cast<uint32_t>(Mirl_Length(_bitmap)), regionStart,
                                                          Mirl_Storage(_bitmap));
   if (e != TRUSLIB_SUCCESS) {
      TavError err = TavError::NewTrusLib(e, _diskPath);
      if (stressBitmap) {
         err.Comment("STRESS: Failing TrusLib_Ioctl");
      }
      err.Comment("On sending bitmap for region starting at %1", regionStart).Comment(TrusLib_Err2String(e));
      Log(Kernix::Service::Logger::LEVEL_INFO, "Cannot send region bitmap for '%1': %2", ToString(), err.Summarize());
      Stop(l, err);
   }
}

TrusLibError AsyncCombineImpl::SendRegionBitmapLocked(uint32_t chunkBytes, uint32_t numBits, uint64_t regionStart,
                                                      void* bits)
{
   QmrRegionBitmapData data{chunkBytes, numBits, regionStart, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bits))};
   return SendFunction(QMR_FN_REGION_BITMAP, &data, sizeof data);
}

void AsyncCombineImpl::Stop(std::unique_lock<std::mutex>& l, TavError error)
{
   if (_error || _finished) {
      return;
   }
   _error = error;
   Log(Kernix::Service::Logger::LEVEL_ERROR, "Stopping qmirror combine for '%1'", PathText(_diskPath));
   TrusLibError e = SendFunction(QMR_FN_STOP_COPY, nullptr, 0);
   if (e != TRUSLIB_SUCCESS) {
      Log(Kernix::Service::Logger::LEVEL_WARNING, "Failed to end async disk copy for %1: %2", PathText(_diskPath),
          std::string(TrusLib_Err2String(e)));
      l.unlock();
      Finish();
      l.lock();
   }
}

void AsyncCombineImpl::Finish()
{
   bool merged = false;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_finished) {
         return;
      }
      _finished = true;
      if (!_error) {
         uint8_t progress[QMR_PROGRESS_SIZE] = {};
         TrusLibError e = SendFunction(QMR_FN_PROGRESS, progress, sizeof progress);
         if (e != TRUSLIB_SUCCESS) {
            _error = TavError::NewTrusLib(e, _diskPath).Comment("On getting combine progress");
         } else {
            const uint64_t total = GetAt<uint64_t>(progress, QMR_PROGRESS_TOTAL);
            const uint64_t copied = GetAt<uint64_t>(progress, QMR_PROGRESS_COPIED);
            const bool exited = progress[QMR_PROGRESS_EXIT] == 1;
            const uint32_t status = GetAt<uint32_t>(progress, QMR_PROGRESS_STATUS);
            if (copied < total || exited || status != 0) {
               _error =
                  TavError::New().Comment("Combine failed for %1. co: %2, sz: %3, exit: %4, err: %5", ToString(),
                                          copied, total, std::string(exited ? "true" : "false"),
                                          std::string(HVK_ReturnStatusToString(static_cast<HVK_ReturnStatus>(status))));
            } else {
               Cleanup();
               merged = !IsCopy();
            }
         }
      }
   }
   if (merged) {
      // Reported once the data is merged and before the descriptors change,
      // as the synchronous combine does: the caller may keep the chain from
      // being opened from here on (and may wait for that inside the call).
      if (_progress) {
         int32_t done = 100;
         (void)_progress(done);
      }
      std::lock_guard<std::mutex> g(_lock);
      ParvLibError st = ParvLib_FixDescriptorAfterCombine(_chain, 0, _linkCount);
      if (st != PARVLIB_SUCCESS) {
         _error = TavError::NewParvLib(st, _diskPath).Comment("On fixing descriptor after combine");
      } else {
         st = ParvLib_NotifyCollapse(_chain, 0, _linkCount, 0, 0, 0);
         if (st != PARVLIB_SUCCESS) {
            _error = TavError::NewParvLib(st, _diskPath).Comment("On notify filters for collapse");
         }
      }
   }
   Complete();
}

void AsyncCombineImpl::Complete()
{
   Kernix::Ref<AsyncCombineImpl> self(this);
   TavError err;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_completed) {
         return;
      }
      _completed = true;
      _finished = true;
      Cleanup();
      // The target of a copy is handed back closed.
      _targetHandle.Reset();
      _error.SetPath(_diskPath);
      err = _error;
   }
   AsyncCombineCompletion done = std::move(_done);
   _done = nullptr;
   if (done) {
      done(err);
   }
   if (AsyncCombineRegistry* registry = AsyncCombineRegistry::Get()) {
      registry->Unregister(this);
   }
}

void AsyncCombineImpl::Cleanup()
{
   TavErrorSet failures;
   if (_mirrorId != 0) {
      ParvLibError st = ParvLib_DetachMirrorDriver(WorkHandle(), _mirrorId, _mirrorValue, 1);
      if (st != PARVLIB_SUCCESS) {
         failures.Append(TavError::NewParvLib(st, _diskPath).Comment("On detaching mirror driver"));
      }
      TrusLibError e = TrusLib_Close(&_deviceHandle);
      if (e != TRUSLIB_SUCCESS) {
         failures.Append(TavError::NewTrusLib(e, _diskPath).Comment("On closing device '%1'", _nodeName));
      }
      _mirrorId = 0;
   }
   if (_deviceMade) {
      failures.Append(DisconnectNode());
   }
   if (_cowNodePath != nullptr) {
      Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Closing destination delta node '%1' for disk %2",
          std::string(_cowNodePath), PathText(_diskPath));
      TrusLibError e = TrusLib_Close(&_cowHandle);
      if (e != TRUSLIB_SUCCESS) {
         failures.Append(TavError::NewTrusLib(e, _diskPath)
                            .Comment("On closing COW handle for %1", std::string(_cowNodePath))
                            .Comment("Obj error: %1", std::string(TrusLib_Err2String(e))));
      }
      if (Nep_Unlink(_cowNodePath) != 0 && errno != ENOENT) {
         failures.Append(TavError::NewErrno(errno).Comment("On unlinking %1", std::string(_cowNodePath)));
      }
      std::free(_cowNodePath);
      _cowNodePath = nullptr;
   }
   if (!failures.Empty()) {
      Log(Kernix::Service::Logger::LEVEL_ERROR, "Failed to cleanup after combine for disk %1: %2", PathText(_diskPath),
          failures.SummaryError().Summarize());
   }
}

TavError AsyncCombineImpl::DisconnectNode()
{
   Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Disconnecting qmirror node for disk: %1", PathText(_diskPath));
   QmrRemoveNodeData data{};
   data.nameLength = static_cast<uint32_t>(_nodeName.size() + 1);
   data.name = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(_nodeName.c_str()));
   data.status = 0;
   QmrFunctionRecord rec{QMR_FN_REMOVE_NODE, sizeof data, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&data))};
   TavError err;
   if (Hvk_DeviceIoctl(AsyncCombineRegistry::ControlNodeFd(), QMR_CONTROL_COMMAND, &rec) != 0) {
      err = TavError::NewErrno(errno).Comment("On issuing disconnect IOCTL");
   } else if (data.status != 0) {
      err = TavError::NewParvLib(ParvLib_MakeErrorFromSystem(EIO), _diskPath)
               .Comment("On dest IO failed: %1",
                        std::string(HVK_ReturnStatusToString(static_cast<HVK_ReturnStatus>(data.status))));
   }
   if (err) {
      return err.SetPath(_diskPath);
   }
   _deviceMade = false;
   _nodeName.clear();
   return TavError::NONE;
}

void StartAsyncCombine(const Path& chainPath, ParvLibHandle chain, uint32_t linkCount, AsyncCombineProgressFn progress,
                       AsyncCombineCompletion done)
{
   Kernix::Ref<AsyncCombineImpl> c(
      new AsyncCombineImpl(chainPath, chain, linkCount, Path(), std::move(progress), std::move(done)));
   c->Start();
}

void StartAsyncCopy(const Path& source, ParvLibHandle sourceHandle, const Path& target, AsyncCombineProgressFn progress,
                    AsyncCombineCompletion done)
{
   Kernix::Ref<AsyncCombineImpl> c(
      new AsyncCombineImpl(source, sourceHandle, 1, target, std::move(progress), std::move(done)));
   c->Start();
}

} // namespace TavServer
