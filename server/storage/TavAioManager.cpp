#include "server/storage/TavAioManager.h"

#include <cerrno>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/nep/NepIO.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

thread_local TavAioManager* tRegistering = nullptr;

TavAioManager* ManagerOf(KwiMgr_Context* ctx) { return static_cast<TavAioManager*>(*ctx->privateWord); }
TavAioManagerFile* FileOf(KwiMgr_Context* ctx) { return static_cast<TavAioManagerFile*>(*ctx->privateWord); }

void CbAlignment(uint64_t* a, uint64_t* b)
{
   *a = 8;
   *b = 8;
}

int CbInit(KwiMgr_Context* mgr)
{
   TavAioManager* m = tRegistering;
   if (m == nullptr) {
      Kernix::Panic("ASSERT %s (TavAioManager)\n", "tavAioManager != nullptr");
   }
   *mgr->privateWord = m;
   TavError err = m->Init();
   if (err) {
      err.PrintMessages();
      return 0;
   }
   return 1;
}

void CbExit(KwiMgr_Context* mgr)
{
   if (TavAioManager* m = ManagerOf(mgr)) {
      m->Exit();
   }
   *mgr->privateWord = nullptr;
}

KwiMgr_Result CbOpen(KwiMgr_Context* mgr, KwiMgr_Context* file, const char* path, uint32_t access, uint32_t action)
{
   Kernix::Ref<TavAioManagerFile> f;
   KwiMgr_Result r = ManagerOf(mgr)->OpenFile(path, access, action, f);
   if (r == 0) {
      // The engine's open-file set keeps the file alive until its close.
      *file->privateWord = f.get();
   }
   return r;
}

KwiMgr_Result CbClose(KwiMgr_Context* file)
{
   FileOf(file)->Close();
   *file->privateWord = nullptr;
   return 0;
}

KwiMgr_Result CbQueue(KwiMgr_Context* file, const struct iovec* iov, uint32_t n, KwiMgrOpType op, uint64_t off,
                      uint64_t len, uint32_t cookie, KwiMgr_CompletionFn fn, void* cd)
{
   return FileOf(file)->Queue(iov, n, op, off, len, cookie, fn, cd);
}

KwiMgr_Result CbIoctl(KwiMgr_Context* file, uint32_t req, void* arg, uint32_t unused, KwiMgr_CompletionFn fn, void* cd)
{
   return FileOf(file)->Ioctl(req, arg, unused, fn, cd);
}

int CbSync(KwiMgr_Context* file) { return FileOf(file)->Sync() ? 1 : 0; }

KwiMgr_Result CbSize(KwiMgr_Context* file, uint64_t* size)
{
   *size = static_cast<uint64_t>(FileOf(file)->GetSize());
   return 0;
}

KwiMgr_Result CbTruncate(KwiMgr_Context* file, uint64_t size) { return FileOf(file)->Truncate(size); }
KwiMgr_Result Cb12() { return 0; }
int Cb13() { return 1; }
void CbForceSync(KwiMgr_Context*, int)
{
   Kernix::Panic("ASSERT %s (TavAioManager)\n", "TavAio manager does not support forcing sync mode.");
}
void Cb15() {}
int CbSupportsSize(KwiMgr_Context* file, uint64_t size) { return FileOf(file)->SupportsFileSize(size) ? 1 : 0; }
KwiMgr_Result CbAllocSize(KwiMgr_Context* file, uint64_t* l, uint64_t* a) { return FileOf(file)->GetAllocSize(l, a); }
KwiMgr_Result Cb18() { return 14; }
KwiMgr_Result CbFlags(KwiMgr_Context* file, uint32_t* flags)
{
   *flags = FileOf(file)->GetFlags();
   return 0;
}
KwiMgr_Result CbFd(KwiMgr_Context* file, uint32_t* fd)
{
   *fd = static_cast<uint32_t>(FileOf(file)->GetFd());
   return 0;
}

struct RegisteringScope {
   explicit RegisteringScope(TavAioManager* m) { tRegistering = m; }
   ~RegisteringScope() { tRegistering = nullptr; }
};

} // namespace

TavAioManager::TavAioManager(const std::string& datastoreName)
   : _managerName("DSControl-" + datastoreName)
{}

TavAioManager::~TavAioManager() { Unregister(); }

void TavAioManager::Unregister()
{
   if (_record) {
      TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Removing AIO manager interface '%1'",
                                _managerName);
      if (_added) {
         KwiMgr_EnableMgr(_record.get(), 0);
         KwiMgr_DelMgr(_record.get());
      }
      _record.reset();
      _added = false;
   }
}

TavError TavAioManager::Register()
{
   RegisteringScope scope(this);
   auto rec = std::make_unique<KwiMgr_Ops>();
   rec->name = _managerName.c_str();
   rec->getAlignment = CbAlignment;
   rec->init = CbInit;
   rec->exit = CbExit;
   rec->open = CbOpen;
   rec->close = CbClose;
   rec->queue = CbQueue;
   rec->reserved7 = nullptr;
   rec->ioctl = CbIoctl;
   rec->sync = CbSync;
   rec->getSize = CbSize;
   rec->truncate = CbTruncate;
   rec->reserved12 = Cb12;
   rec->reserved13 = Cb13;
   rec->forceSyncMode = CbForceSync;
   rec->reserved15 = Cb15;
   rec->supportsFileSize = CbSupportsSize;
   rec->getAllocSize = CbAllocSize;
   rec->reserved18 = Cb18;
   rec->getFlags = CbFlags;
   rec->getFd = CbFd;
   _record = std::move(rec);
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Creating TAV AIO manager %1", _managerName);
   if (KwiMgr_AddMgr(_record.get()) == 0) {
      TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Failed to add 'Tav' AIO manager interface '%1'",
                                _managerName);
      // A record the library never took is not handed to its disable and
      // delete calls.
      return TavError::New().Comment("Failed to crate AIO manager %1", _managerName);
   }
   _added = true;
   KwiMgr_EnableMgr(_record.get(), 1);
   TavLogger::MainLog()->Log(Kernix::Service::Logger::LEVEL_INFO, "Successfully added the '%1' AIO manager interface",
                             _managerName);
   return TavError::NONE;
}

KwiMgr_Result TavAioManager::ConvertNepIoResult(uint32_t r)
{
   switch (r) {
      case NEPIO_SUCCESS: return 0;
      case NEPIO_ERROR: return KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, errno != 0 ? errno : EIO);
      case NEPIO_ERROR_EOF: return 9;
      default: return KWIMGR_MAKE_RESULT(KWIMGR_KIND_NEPIO, r);
   }
}

} // namespace TavServer
