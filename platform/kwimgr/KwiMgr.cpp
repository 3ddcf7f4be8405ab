#include "platform/kwimgr/KwiMgr.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/helpers/PlatformInit.h"
#include "platform/kwimgr/KwiMgrDefault.h"

namespace {

struct Manager {
   const KwiMgr_Ops* ops = nullptr;
   std::string name;
   KwiMgr_Context ctx{};
   bool enabled = false;
};

struct Registry {
   std::mutex mutex;
   std::map<std::string, std::shared_ptr<Manager>> byName;
   bool initialised = false;
};

Registry& Reg()
{
   static Registry* r = new Registry(); // outlives static destructors of users
   return *r;
}

bool Complete(const KwiMgr_Ops* o)
{
   return o && o->name && o->init && o->exit && o->open && o->close && o->queue && o->sync && o->getSize &&
          o->truncate && o->getAllocSize && o->supportsFileSize && o->ioctl && o->getFd && o->getFlags;
}

KwiMgr_Result Errno(int e) { return KWIMGR_MAKE_RESULT(KWIMGR_KIND_ERRNO, e); }

void BindContext(KwiMgr_Context* c, const char* name)
{
   c->managerName = name;
   c->library = nullptr;
   c->privateStorage = nullptr;
   c->privateWord = &c->privateStorage;
}

bool AddLocked(Registry& r, const KwiMgr_Ops* ops, std::unique_lock<std::mutex>& lock)
{
   if (!Complete(ops) || r.byName.count(ops->name))
      return false;
   auto m = std::make_shared<Manager>();
   m->ops = ops;
   m->name = ops->name;
   BindContext(&m->ctx, m->name.c_str());
   r.byName[m->name] = m;
   // init runs on this thread, unlocked, so it may use the library itself.
   lock.unlock();
   bool ok = ops->init(&m->ctx) != 0;
   lock.lock();
   if (!ok) {
      auto it = r.byName.find(m->name);
      if (it != r.byName.end() && it->second == m)
         r.byName.erase(it);
   }
   return ok;
}

bool EnsureInit()
{
   Registry& r = Reg();
   std::unique_lock<std::mutex> lock(r.mutex);
   if (r.initialised)
      return true;
   if (!AddLocked(r, KwiMgr_DefaultOps(), lock))
      return false;
   r.byName[KWIMGR_DEFAULT_MANAGER]->enabled = true;
   r.initialised = true;
   return true;
}

} // namespace

struct KwiMgr_File {
   std::shared_ptr<Manager> mgr;
   KwiMgr_Context ctx;
};

extern "C" {

int KwiMgr_Init(void)
{
   if (Plat_InitShouldFail("KwiMgr_Init"))
      return 0;
   return EnsureInit() ? 1 : 0;
}

void KwiMgr_Cleanup(void)
{
   Registry& r = Reg();
   std::map<std::string, std::shared_ptr<Manager>> all;
   {
      std::lock_guard<std::mutex> g(r.mutex);
      all.swap(r.byName);
      r.initialised = false;
   }
   for (auto& [name, m] : all)
      m->ops->exit(&m->ctx);
}

int KwiMgr_AddMgr(const KwiMgr_Ops* ops)
{
   if (!EnsureInit())
      return 0;
   Registry& r = Reg();
   std::unique_lock<std::mutex> lock(r.mutex);
   return AddLocked(r, ops, lock) ? 1 : 0;
}

int KwiMgr_EnableMgr(const KwiMgr_Ops* ops, int enable)
{
   Registry& r = Reg();
   std::lock_guard<std::mutex> g(r.mutex);
   for (auto& [name, m] : r.byName)
      if (m->ops == ops) {
         m->enabled = enable != 0;
         return 1;
      }
   return 0;
}

void KwiMgr_DelMgr(const KwiMgr_Ops* ops)
{
   Registry& r = Reg();
   std::shared_ptr<Manager> gone;
   {
      std::lock_guard<std::mutex> g(r.mutex);
      for (auto it = r.byName.begin(); it != r.byName.end(); ++it)
         if (it->second->ops == ops) {
            gone = it->second;
            r.byName.erase(it);
            break;
         }
   }
   if (gone)
      gone->ops->exit(&gone->ctx);
}

KwiMgr_Result KwiMgr_OpenFile(const char* managerName, const char* path, uint32_t access, uint32_t action,
                              KwiMgr_File** file)
{
   *file = nullptr;
   if (!EnsureInit())
      return Errno(ENODEV);
   std::string name = managerName && *managerName ? managerName : KWIMGR_DEFAULT_MANAGER;
   std::shared_ptr<Manager> m;
   {
      Registry& r = Reg();
      std::lock_guard<std::mutex> g(r.mutex);
      auto it = r.byName.find(name);
      if (it == r.byName.end() || !it->second->enabled)
         return Errno(ENODEV);
      m = it->second;
   }
   auto* f = new (std::nothrow) KwiMgr_File();
   if (!f)
      return Errno(ENOMEM);
   f->mgr = m;
   BindContext(&f->ctx, m->name.c_str());
   KwiMgr_Result r = m->ops->open(&m->ctx, &f->ctx, path, access, action);
   if (KWIMGR_RESULT_KIND(r) != KWIMGR_KIND_SUCCESS) {
      delete f;
      return r;
   }
   *file = f;
   return r;
}

KwiMgr_Result KwiMgr_CloseFile(KwiMgr_File* file)
{
   if (!file)
      return KWIMGR_MAKE_RESULT(KWIMGR_KIND_SUCCESS, 0);
   KwiMgr_Result r = file->mgr->ops->close(&file->ctx);
   delete file;
   return r;
}

KwiMgr_Result KwiMgr_Queue(KwiMgr_File* file, const struct iovec* iov, uint32_t iovCount, KwiMgrOpType op,
                           uint64_t offset, uint64_t length, uint32_t cookie, KwiMgr_CompletionFn fn, void* clientData)
{
   if (op != KWIMGR_OP_READ && op != KWIMGR_OP_WRITE)
      return Errno(EINVAL);
   return file->mgr->ops->queue(&file->ctx, iov, iovCount, op, offset, length, cookie, fn, clientData);
}

int KwiMgr_SyncFile(KwiMgr_File* file) { return file->mgr->ops->sync(&file->ctx); }

KwiMgr_Result KwiMgr_GetFileSize(KwiMgr_File* file, uint64_t* size)
{
   return file->mgr->ops->getSize(&file->ctx, size);
}

KwiMgr_Result KwiMgr_TruncateFile(KwiMgr_File* file, uint64_t size)
{
   return file->mgr->ops->truncate(&file->ctx, size);
}

KwiMgr_Result KwiMgr_GetAllocSize(KwiMgr_File* file, uint64_t* logical, uint64_t* allocated)
{
   return file->mgr->ops->getAllocSize(&file->ctx, logical, allocated);
}

int KwiMgr_SupportsFileSize(KwiMgr_File* file, uint64_t size)
{
   return file->mgr->ops->supportsFileSize(&file->ctx, size);
}

KwiMgr_Result KwiMgr_Ioctl(KwiMgr_File* file, uint32_t request, void* arg)
{
   return file->mgr->ops->ioctl(&file->ctx, request, arg, 0, nullptr, nullptr);
}

KwiMgr_Result KwiMgr_GetFd(KwiMgr_File* file, uint32_t* fd) { return file->mgr->ops->getFd(&file->ctx, fd); }

KwiMgr_Result KwiMgr_GetFlags(KwiMgr_File* file, uint32_t* flags)
{
   return file->mgr->ops->getFlags(&file->ctx, flags);
}

const char* KwiMgr_GetManagerName(const KwiMgr_File* file) { return file->mgr->name.c_str(); }

} // extern "C"

static_assert(sizeof(KwiMgr_Ops) == 21 * sizeof(void*), "the callback record is 21 machine words");
static_assert(offsetof(KwiMgr_Context, privateWord) == 16, "the private word pointer sits at byte 16");
