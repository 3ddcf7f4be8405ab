// TavAioManager: a named IO manager registered with the platform's
// asynchronous-IO manager library (KwiMgr), and TavAioManagerFile, one file
// opened through it.
//
// A disk opened with the manager's name in its open parameters has all its
// file IO sent to the manager's callbacks: asynchronous vectored IO is
// queued, everything else runs at once on the calling thread.
//
// Register calls the library's add, which calls Init on the registering
// thread before it returns (the manager is handed over in a thread-local).
// The destructor disables and removes the registration, which calls Exit.
// Thread safety: callbacks arrive on any thread; implementations guard their
// own state.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/kernix/Object.h"
#include "platform/kwimgr/KwiMgr.h"
#include "shared/TavError.h"

namespace TavServer {

class TavAioManagerFile : public Kernix::ObjectImpl {
public:
   virtual void Close() = 0;
   // With fn: queued, fn runs exactly once later and the result is kind 1.
   // Without fn: the IO is done on the calling thread; its result is returned.
   virtual KwiMgr_Result Queue(const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op, uint64_t offset,
                               uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn, void* clientData) = 0;
   virtual KwiMgr_Result Ioctl(uint32_t request, void* arg, uint32_t unused, KwiMgr_CompletionFn fn,
                               void* clientData) = 0;
   // Waits until the file's queued requests were handed to the kernel;
   // returns whether there were any.
   virtual bool Sync() = 0;
   virtual int64_t GetSize() = 0;
   virtual KwiMgr_Result Truncate(uint64_t size) = 0;
   virtual KwiMgr_Result GetAllocSize(uint64_t* logical, uint64_t* allocated) = 0;
   virtual uint32_t GetFlags() = 0;
   virtual int32_t GetFd() = 0;
   virtual bool SupportsFileSize(uint64_t size) = 0;
};

class TavAioManager {
public:
   // The manager name is "DSControl-" followed by the datastore name.
   explicit TavAioManager(const std::string& datastoreName);
   virtual ~TavAioManager();
   TavAioManager(const TavAioManager&) = delete;
   TavAioManager& operator=(const TavAioManager&) = delete;

   // Adds and enables the manager. REQUIRES: called once.
   TavError Register();
   const std::string& GetManagerName() const { return _managerName; }

   virtual TavError Init() = 0;
   virtual void Exit() = 0;
   // Opens path (access and action as NepIO_Open). Success stores the file
   // and returns 0; otherwise the converted file-library result.
   virtual KwiMgr_Result OpenFile(const char* path, uint32_t access, uint32_t action,
                                  Kernix::Ref<TavAioManagerFile>& out) = 0;

   // The library's result for a NepIO result code.
   static KwiMgr_Result ConvertNepIoResult(uint32_t nepResult);
   static constexpr KwiMgr_Result kOutOfMemory = KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, 12);

protected:
   // Disables and removes the registration (the library calls Exit). The
   // engine calls it from its own destructor, while Exit can still run;
   // later calls do nothing.
   void Unregister();

private:
   std::string _managerName;
   std::unique_ptr<KwiMgr_Ops> _record;
   bool _added = false;
};

} // namespace TavServer
