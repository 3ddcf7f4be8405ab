/*
 * Serves one open file of a datastore, with the descriptor in _fd and the engine in _engine. Queue
 * splits on the completion callback: with one, the request goes to the engine's Submit; without
 * one, the transfer runs here and its outcome is the return value. Close ends the descriptor's use
 * first and leaves the engine's open-file set last.
 */
#include "server/storage/DatastoreIoControlFile.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/helpers/Skat.h"
#include "platform/helpers/Wem.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/storage/DatastoreIoControl.h"
#include "shared/TavLogger.h"

namespace TavServer {

DatastoreIoControlFile::DatastoreIoControlFile(DatastoreIoControl* engine, const NepIO_FileDescriptor& fd)
   : _engine(engine),
     _fd(fd)
{}

DatastoreIoControlFile::~DatastoreIoControlFile()
{
   // Close invalidates _fd, so the descriptor is closed here only when Close never ran.
   if (NepIO_IsValid(&_fd)) {
      NepIO_Close(&_fd);
   }
}

void DatastoreIoControlFile::Close()
{
   // Copied before the close because the error message needs the name afterwards.
   std::string name = _fd.fileName != nullptr ? _fd.fileName : "";
   NepIOResult r = NepIO_Close(&_fd);
   if (r != NEPIO_SUCCESS) {
      TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Cannot close file %1: %2", name,
                                std::string(NepIO_MsgError(r)));
   }
   NepIO_Invalidate(&_fd);
   // Must stay the last statement, since no member may be touched once the engine has dropped the
   // file.
   _engine->RemoveOpenFile(this); // may destroy this
}

KwiMgr_Result DatastoreIoControlFile::Queue(const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
                                            uint64_t offset, uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn,
                                            void* clientData)
{
   // KWIMGR_KIND_QUEUED says only that the request was handed over; its outcome reaches fn later.
   if (fn != nullptr) {
      _engine->Submit(this, iov, iovCount, op, offset, length, cookie, fn, clientData);
      return KWIMGR_MAKE_RESULT(KWIMGR_KIND_QUEUED, 0);
   }
   if (op != KWIMGR_OP_READ && op != KWIMGR_OP_WRITE) {
      Kernix::Panic("NOT_IMPLEMENTED %s:%d \n", "DatastoreIoControl", __LINE__);
   }
   // With iovCount 0 the first entry's iov_base is itself the transfer buffer, so iov must point
   // to an entry even then.
   void* buf = iov[0].iov_base;
   void* owned = nullptr;
   if (iovCount != 0) {
      // Aligned, since files opened for unbuffered IO take no other buffers.
      if (posix_memalign(&owned, 4096, length != 0 ? length : 512) != 0) {
         return TavAioManager::kOutOfMemory;
      }
      std::memset(owned, 0, length);
      buf = owned;
      if (op == KWIMGR_OP_WRITE) {
         Skat_WriteIovToBuf(iov, static_cast<int>(iovCount), buf, length);
      }
   }
   NepIOResult r;
   if (op == KWIMGR_OP_READ) {
      r = NepIO_Pread(&_fd, buf, length, offset, nullptr);
      // The caller's pieces are filled only after a successful read. For example, two pieces of
      // 2048 bytes are served by one 4096-byte read and then scattered.
      if (r == NEPIO_SUCCESS && owned != nullptr) {
         Skat_WriteBufToIov(buf, length, iov, static_cast<int>(iovCount));
      }
   } else {
      r = NepIO_Pwrite(&_fd, buf, length, offset, nullptr);
   }
   KwiMgr_Result result = TavAioManager::ConvertNepIoResult(r);
   std::free(owned);
   return result;
}

KwiMgr_Result DatastoreIoControlFile::Ioctl(uint32_t request, void* arg, uint32_t, KwiMgr_CompletionFn fn, void*)
{
   if (fn != nullptr) {
      Kernix::Panic("NOT_IMPLEMENTED %s:%d \n", "DatastoreIoControl", __LINE__);
   }
   const bool su = (_fd.flags & NEPIO_ACCESS_PRIVILEGED) != 0;
   Wem_Token token = 0;
   if (su) {
      token = Wem_BeginSuperUser();
   }
   int v = ::ioctl(_fd.fd, request, arg);
   // Saved at once, since leaving the privileged section may overwrite errno.
   int err = errno;
   if (su) {
      Wem_EndSuperUser(token);
   }
   if (v >= 0) {
      return KWIMGR_MAKE_RESULT(KWIMGR_KIND_SUCCESS, static_cast<uint64_t>(v));
   }
   return KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, err);
}

bool DatastoreIoControlFile::Sync() { return _engine->WaitUntilNotQueued(this); }

int64_t DatastoreIoControlFile::GetSize() { return NepIO_GetSize(&_fd); }

KwiMgr_Result DatastoreIoControlFile::Truncate(uint64_t size)
{
   if (NepIO_Truncate(&_fd, size) == NEPIO_SUCCESS) {
      return 0;
   }
   // EIO stands in when errno is 0, so a failed truncation never carries error number 0. It is
   // taken before logging, which may change errno.
   int err = errno != 0 ? errno : EIO;
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_WARNING, "File truncation failed for '%1' to %2 bytes\n",
                             std::string(_fd.fileName != nullptr ? _fd.fileName : ""), size);
   return KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, err);
}

KwiMgr_Result DatastoreIoControlFile::GetAllocSize(uint64_t* logical, uint64_t* allocated)
{
   return TavAioManager::ConvertNepIoResult(NepIO_GetAllocSize(&_fd, logical, allocated));
}

} // namespace TavServer
