// DatastoreIoControlFile: one file opened through a datastore's IO engine.
// Asynchronous vectored IO goes to the engine's queue; synchronous IO,
// control calls, sizes and truncation run at once on the calling thread.
// The engine's open-file set holds the file from its open to its Close.
#pragma once

#include "platform/nep/NepIO.h"
#include "server/storage/DatastoreIoControl.h"
#include "server/storage/TavAioManager.h"

namespace TavServer {

class DatastoreIoControlFile : public TavAioManagerFile {
public:
   // Takes over the open descriptor.
   DatastoreIoControlFile(DatastoreIoControl* engine, const NepIO_FileDescriptor& fd);
   ~DatastoreIoControlFile() override;
   DatastoreIoControlFile(const DatastoreIoControlFile&) = delete;
   DatastoreIoControlFile& operator=(const DatastoreIoControlFile&) = delete;

   void Close() override;
   KwiMgr_Result Queue(const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op, uint64_t offset, uint64_t length,
                       uint32_t cookie, KwiMgr_CompletionFn fn, void* clientData) override;
   KwiMgr_Result Ioctl(uint32_t request, void* arg, uint32_t unused, KwiMgr_CompletionFn fn, void* clientData) override;
   bool Sync() override;
   int64_t GetSize() override;
   KwiMgr_Result Truncate(uint64_t size) override;
   KwiMgr_Result GetAllocSize(uint64_t* logical, uint64_t* allocated) override;
   uint32_t GetFlags() override { return _fd.flags; }
   int32_t GetFd() override { return _fd.fd; }
   bool SupportsFileSize(uint64_t size) override { return NepIO_SupportsFileSize(&_fd, size) != 0; }

private:
   friend class DatastoreIoControl;

   DatastoreIoControl* _engine;
   NepIO_FileDescriptor _fd;
   // The file's place in its engine's queue, under the engine's queue lock:
   // its queued requests in order, and its neighbours in the turn of files
   // that have requests queued. Kept here so that queueing allocates nothing.
   struct QueuedIo {
      DatastoreIoControl::QueueEntry* head = nullptr;
      DatastoreIoControl::QueueEntry* tail = nullptr;
      DatastoreIoControlFile* nextTurn = nullptr;
      DatastoreIoControlFile* prevTurn = nullptr;
   } _queued;
};

} // namespace TavServer
