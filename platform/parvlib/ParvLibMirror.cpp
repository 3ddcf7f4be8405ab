// The library's side of the storage mirror driver (platform/kernel/QmrDriver.h):
// installing an open chain as the disk of a driver node, the copy the driver
// asks of it, and the copy-on-write node of a sparse link.
//
// The driver's copy makes link `position` hold what the chain shows. For a
// link below the top it goes through a writable handle of that link's own
// (opened on the first copy), since the chain opens its parents read-only;
// for the top it writes through the chain's handle.
//
// A copy (installed with PARVLIB_MIRROR_COPY_SOURCE) reads the source's
// chain instead, and carries what the source shows as zeros (a range it
// unmapped, or one no link holds) as an unmap of the target, so the
// target's parents do not show through there. While it is installed it
// mirrors the writes and unmaps made to the source's opened link through
// any handle of this process: once the source has one, the mirror's own
// thread makes it to the target too (serialised with the driver's copy
// steps) and only then completes it to its writer, so the target has every
// completed change at once. The detach waits for the changes under way.
// Other processes' changes cannot be seen as they are made, and a grain that
// another handle took is not in the copy's own handle's map, so a step of
// the driver's copy may read what that handle saw before: when the copy ran
// to its end, the detach copies once more every grain the source's opened
// link holds, as the copy's own handle and a handle opened afresh see it,
// and every range whose mirrored change failed. So a copy that ends leaves
// in the target every change of this process that completed, and those of
// other processes that completed before the detach began.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/QmrDriver.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/trus/TrusLib.h"

void ParvLibMirror_ShownRuns(ParvLibHandle h, uint64_t s, uint64_t n,
                             std::vector<std::pair<std::pair<uint64_t, uint64_t>, bool>>* runs);

namespace {

constexpr uint64_t kCopySectors = 2048; // 1 MiB per step

struct Mirror {
   QmrMirrorDisk disk{};
   ParvLibHandle chain = nullptr;
   TrusLibHandle node = 0; // the library's own handle of the driver node
   uint32_t id = 0;
   uint64_t value = 0;
   std::mutex lock; // serialises copies and the link handle
   uint32_t linkPosition = 0;
   ParvLibHandle link = nullptr; // writable handle of the link below the top

   // A copy: the disk read, and its writes mirrored.
   ParvLibHandle source = nullptr;
   std::string sourceLink; // real path of its opened link's descriptor
   std::mutex writesLock;
   std::condition_variable writesIdle;
   uint64_t writesInFlight = 0;
   // Sectors (start, count) whose mirrored change failed: the detach copies
   // them again.
   std::vector<std::pair<uint64_t, uint64_t>> written;
   // The changes the source has and the target is still to get, in the
   // order the source completed them, made by `applier`.
   std::vector<std::function<void()>> pending;
   bool stopping = false;
   std::thread applier;
};

// A mirrored write or unmap (buf null) and its writer's own completion,
// called once the target has it too.
struct NotedWrite {
   Mirror* mirror;
   ParvLibCompletionFn cb;
   void* ctx;
   uint64_t start, count;
   const void* buf;
};

std::mutex gLock;
uint32_t gNextId = 1;
uint32_t gCopies = 0; // installed copy mirrors, under gLock
std::multimap<ParvLibHandle, std::unique_ptr<Mirror>>& Mirrors()
{
   static auto* m = new std::multimap<ParvLibHandle, std::unique_ptr<Mirror>>();
   return *m;
}

void Done(void* ctx, ParvLibError st) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(st); }

ParvLibError Wait(ParvLibError accepted, std::promise<ParvLibError>& p)
{
   if (accepted != PARVLIB_ASYNC)
      return accepted == PARVLIB_SUCCESS ? PARVLIB_ERR_FAILED : accepted;
   return p.get_future().get();
}

// The descriptor path of the link at offset of the chain.
ParvLibError LinkPath(ParvLibHandle h, uint32_t offset, std::string* out)
{
   ParvLibInfo* info = nullptr;
   if (ParvLibError e = ParvLib_GetInfo(h, &info))
      return e;
   std::string path = info->fileName ? info->fileName : "";
   std::string hint = info->parentFileNameHint ? info->parentFileNameHint : "";
   ParvLib_FreeInfo(info);
   for (uint32_t i = 0; i < offset; ++i) {
      if (hint.empty())
         return PARVLIB_ERR_CHAIN;
      char* full = nullptr;
      if (ParvLibError e = ParvLib_GetParentFullPath(path.c_str(), hint.c_str(), &full))
         return e;
      path = full;
      std::free(full);
      ParvLibHandle p = nullptr;
      ParvLibOpenParams params{};
      params.path = path.c_str();
      params.flags = PARVLIB_OPEN_DESCRIPTOR_ONLY | PARVLIB_OPEN_READ_ONLY;
      if (ParvLibError e = ParvLib_OpenExWithInfo(&params, &p, &info))
         return e;
      hint = info->parentFileNameHint ? info->parentFileNameHint : "";
      ParvLib_FreeInfo(info);
      ParvLib_Close(p);
   }
   *out = path;
   return PARVLIB_SUCCESS;
}

// Copies the sectors from what `from` shows into dst, under the mirror's lock.
uint32_t CopySectors(ParvLibHandle from, ParvLibHandle dst, uint64_t start, uint64_t count)
{
   void* buf = nullptr;
   if (posix_memalign(&buf, 4096, kCopySectors * PARVLIB_SECTOR_SIZE) != 0)
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   std::unique_ptr<void, decltype(&std::free)> owned(buf, &std::free);
   while (count != 0) {
      const uint64_t n = count < kCopySectors ? count : kCopySectors;
      std::promise<ParvLibError> r;
      if (ParvLibError e = Wait(ParvLib_Read(from, start, n, buf, Done, &r), r))
         return e;
      std::promise<ParvLibError> w;
      if (ParvLibError e = Wait(ParvLib_Write(dst, start, n, buf, Done, &w), w))
         return e;
      start += n;
      count -= n;
   }
   return PARVLIB_SUCCESS;
}

std::string RealPath(const std::string& path)
{
   char* full = ::realpath(path.c_str(), nullptr);
   if (full == nullptr)
      return path;
   std::string out = full;
   std::free(full);
   return out;
}

// Makes dst show what `from` shows for the sectors: data is copied, zeros
// are unmapped. Under the mirror's lock.
uint32_t CopyShown(ParvLibHandle from, ParvLibHandle dst, uint64_t start, uint64_t count)
{
   std::vector<std::pair<std::pair<uint64_t, uint64_t>, bool>> runs;
   ParvLibMirror_ShownRuns(from, start, count, &runs);
   for (const auto& [range, data] : runs) {
      if (data) {
         if (ParvLibError e = CopySectors(from, dst, range.first, range.second))
            return e;
         continue;
      }
      std::promise<ParvLibError> u;
      if (ParvLibError e = Wait(ParvLib_Unmap(dst, range.first, range.second, 0, 0, Done, &u), u))
         return e;
   }
   return PARVLIB_SUCCESS;
}

// The sector ranges of [0, capacity) in chunks that h's opened link holds
// (data or zeros hiding its parents), merged.
ParvLibError HeldRanges(ParvLibHandle h, uint64_t capacity, uint64_t chunk,
                        std::vector<std::pair<uint64_t, uint64_t>>* out)
{
   constexpr uint64_t kChunksPerQuery = 1u << 22;
   for (uint64_t s = 0; s < capacity; s += chunk * kChunksPerQuery) {
      uint64_t count = kChunksPerQuery;
      Mirl_Vector* bits = nullptr;
      if (ParvLibError e =
             ParvLib_GetAllocatedChunks(h, 0, 0, chunk, s, PARVLIB_ALLOC_EXACT_LINKS, 0, 0, &count, &bits))
         return e;
      for (uint64_t i = 0; i < count; ++i) {
         if (!Mirl_Test(bits, i))
            continue;
         const uint64_t from = s + i * chunk, n = std::min(chunk, capacity - from);
         if (!out->empty() && out->back().first + out->back().second == from)
            out->back().second += n;
         else
            out->emplace_back(from, n);
      }
      Mirl_Free(bits);
   }
   return PARVLIB_SUCCESS;
}

// The copy's last pass at the detach, through a handle of the source opened
// afresh. REQUIRES: no mirrored write of this process is in flight.
ParvLibError CopyAgain(Mirror* m, const std::vector<std::pair<uint64_t, uint64_t>>& written)
{
   ParvLibHandle fresh = nullptr;
   if (ParvLibError e = ParvLib_Open(m->sourceLink.c_str(), PARVLIB_OPEN_READ_ONLY, &fresh))
      return e;
   ParvLibInfo* info = nullptr;
   ParvLibError st = ParvLib_GetInfo(fresh, &info);
   std::vector<std::pair<uint64_t, uint64_t>> ranges = written;
   if (!st) {
      const uint64_t capacity = info->capacity, grain = info->grainSectors ? info->grainSectors : 8;
      ParvLib_FreeInfo(info);
      st = HeldRanges(fresh, capacity, grain, &ranges);
      // What the copy's own handle took for held: the copy read those grains
      // through it, and another process may have released them since.
      if (!st)
         st = HeldRanges(m->source, capacity, grain, &ranges);
   }
   for (const auto& [start, count] : ranges) {
      if (st)
         break;
      st = CopyShown(fresh, m->chain, start, count);
   }
   ParvLibError c = ParvLib_Close(fresh);
   return st ? st : c;
}

uint32_t MirrorCopy(void* ctx, uint32_t position, uint64_t start, uint64_t count)
{
   auto* m = static_cast<Mirror*>(ctx);
   std::lock_guard<std::mutex> g(m->lock);
   ParvLibHandle dst = m->chain;
   if (m->source != nullptr) {
      if (position != 0)
         return PARVLIB_ERR_FAILED;
      return CopyShown(m->source, dst, start, count);
   }
   if (position != 0) {
      if (m->link == nullptr) {
         std::string path;
         if (ParvLibError e = LinkPath(m->chain, position, &path))
            return e;
         if (ParvLibError e = ParvLib_Open(path.c_str(), 0, &m->link))
            return e;
         m->linkPosition = position;
      } else if (m->linkPosition != position) {
         return PARVLIB_ERR_FAILED;
      }
      dst = m->link;
   }
   return CopySectors(m->chain, dst, start, count);
}

// Makes the change to the target and completes it to its writer. On the
// mirror's thread.
void Mirrored(std::unique_ptr<NotedWrite> w, ParvLibError st)
{
   Mirror* m = w->mirror;
   if (!st) {
      ParvLibError e;
      {
         std::lock_guard<std::mutex> g(m->lock);
         std::promise<ParvLibError> p;
         e = w->buf != nullptr ? Wait(ParvLib_Write(m->chain, w->start, w->count, w->buf, Done, &p), p)
                               : Wait(ParvLib_Unmap(m->chain, w->start, w->count, 0, 0, Done, &p), p);
      }
      std::lock_guard<std::mutex> g(m->writesLock);
      if (e)
         m->written.emplace_back(w->start, w->count);
   }
   w->cb(w->ctx, st);
   std::lock_guard<std::mutex> g(m->writesLock);
   --m->writesInFlight;
   m->writesIdle.notify_all();
}

// The source has the change (or failed it): the target gets it next. On the
// library's IO thread, which the target's own write needs, so the mirror's
// thread makes it.
void NotedWriteDone(void* ctx, ParvLibError st)
{
   auto* w = static_cast<NotedWrite*>(ctx);
   Mirror* m = w->mirror;
   std::lock_guard<std::mutex> g(m->writesLock);
   m->pending.push_back([w, st] { Mirrored(std::unique_ptr<NotedWrite>(w), st); });
   m->writesIdle.notify_all();
}

void ApplierLoop(Mirror* m)
{
   std::unique_lock<std::mutex> l(m->writesLock);
   for (;;) {
      m->writesIdle.wait(l, [&] { return m->stopping || !m->pending.empty(); });
      if (m->pending.empty())
         return;
      std::vector<std::function<void()>> batch;
      batch.swap(m->pending);
      l.unlock();
      for (auto& f : batch)
         f();
      l.lock();
   }
}

TrusLibError NodeCall(TrusLibHandle node, uint32_t function, void* data, uint32_t length)
{
   QmrFunctionRecord rec{function, length, reinterpret_cast<uintptr_t>(data)};
   TrusLibIoctlArgs args{};
   args.command = QMR_CONTROL_COMMAND;
   args.function = &rec;
   return TrusLib_Ioctl(node, &args);
}

TrusLibError OpenNode(const char* path, TrusLibHandle* out)
{
   TrusLibOpenRecord rec{path, TRUSLIB_OPEN_READ_WRITE, 0, 0, 0};
   return TrusLib_Open(&rec, out);
}

// Whether the driver's copy on the node ran to its end; true when the
// driver cannot say.
bool CopyRanToItsEnd(TrusLibHandle node)
{
   uint8_t p[QMR_PROGRESS_SIZE] = {};
   if (NodeCall(node, QMR_FN_PROGRESS, p, sizeof p) != TRUSLIB_SUCCESS)
      return true;
   uint64_t total = 0, copied = 0;
   uint32_t status = 0;
   std::memcpy(&total, p + QMR_PROGRESS_TOTAL, sizeof total);
   std::memcpy(&copied, p + QMR_PROGRESS_COPIED, sizeof copied);
   std::memcpy(&status, p + QMR_PROGRESS_STATUS, sizeof status);
   return copied >= total && p[QMR_PROGRESS_EXIT] == 0 && status == 0;
}

// Detaches from the driver and closes what the mirror holds. REQUIRES: m is
// no longer in Mirrors().
ParvLibError Release(std::unique_ptr<Mirror> m)
{
   ParvLibError st = PARVLIB_SUCCESS;
   if (m->source != nullptr) {
      std::vector<std::pair<uint64_t, uint64_t>> written;
      {
         std::unique_lock<std::mutex> l(m->writesLock);
         m->writesIdle.wait(l, [&] { return m->writesInFlight == 0; });
         written.swap(m->written);
         m->stopping = true;
         m->writesIdle.notify_all();
      }
      if (m->applier.joinable())
         m->applier.join();

      // A copy that stopped early leaves the target unfinished: there is
      // nothing to bring up to date.
      std::lock_guard<std::mutex> g(m->lock);
      if (CopyRanToItsEnd(m->node))
         st = CopyAgain(m.get(), written);
   }
   if (TrusLibError e = NodeCall(m->node, QMR_FN_DETACH_MIRROR, nullptr, 0))
      st = ParvLib_MakeErrorFromObj(e);
   TrusLib_Close(&m->node);
   std::lock_guard<std::mutex> g(m->lock);
   if (m->link != nullptr) {
      ParvLibError e = ParvLib_Close(m->link);
      m->link = nullptr;
      if (!st)
         st = e;
   }
   return st;
}

} // namespace

// Called by ParvLib_Close before the chain goes away.
void ParvLibMirror_DetachAll(ParvLibHandle h)
{
   std::multimap<ParvLibHandle, std::unique_ptr<Mirror>> gone;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto range = Mirrors().equal_range(h);
      for (auto it = range.first; it != range.second;) {
         if (it->second->source != nullptr)
            --gCopies;
         gone.emplace(it->first, std::move(it->second));
         it = Mirrors().erase(it);
      }
   }
   for (auto& [k, m] : gone)
      (void)Release(std::move(m));
}

// Called by ParvLib_Write and ParvLib_Unmap when they accept a change of
// the opened link at linkPath: a copy mirror of that link counts it and
// takes its completion, to make the change to the target once the source
// has it.
void ParvLibMirror_NoteWrite(const std::string& linkPath, uint64_t start, uint64_t count, const void* buf,
                             ParvLibCompletionFn* cb, void** ctx)
{
   std::lock_guard<std::mutex> g(gLock);
   if (gCopies == 0)
      return;
   // By name: a descriptor is replaced by a rename, so its inode changes.
   const std::string link = RealPath(linkPath);
   for (auto& [h, m] : Mirrors()) {
      if (m->source == nullptr || m->sourceLink != link)
         continue;
      auto* w = new NotedWrite{m.get(), *cb, *ctx, start, count, buf};
      {
         std::lock_guard<std::mutex> wl(m->writesLock);
         ++m->writesInFlight;
      }
      *cb = NotedWriteDone;
      *ctx = w;
      return; // one copy of a disk at a time
   }
}

extern "C" {

ParvLibError ParvLib_OpenCOWNodeAtOffset(ParvLibHandle h, uint32_t offset, uint64_t diskId, char** nodePath,
                                         uint32_t* cowHandle, uint64_t* fhid)
{
   if (!h || !nodePath || !cowHandle || !fhid)
      return PARVLIB_ERR_FAILED;
   *nodePath = nullptr;
   std::string link;
   if (ParvLibError e = LinkPath(h, offset, &link))
      return e;
   if (ParvLibError e = ParvLib_GetDiskFHIDAtOffset(h, offset, fhid, 0))
      return e;
   // Named like the link's other files, so that a node left by a crash is
   // one of its stray "-*.zimg" files.
   std::string stem = link;
   if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".zimg") == 0)
      stem.resize(stem.size() - 5);
   char id[17];
   std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(diskId));
   const std::string path = stem + "-cow" + id + ".zimg";
   TrusLibCreateRecord create{path.c_str(), TRUSLIB_CREATE_REPLACE, 2, 0600, nullptr};
   if (TrusLibError e = TrusLib_Create(&create))
      return ParvLib_MakeErrorFromObj(e);
   TrusLibHandle cow = 0;
   if (TrusLibError e = OpenNode(path.c_str(), &cow)) {
      TrusLib_Unlink(path.c_str(), 0, 0);
      return ParvLib_MakeErrorFromObj(e);
   }
   *nodePath = strdup(path.c_str());
   if (*nodePath == nullptr) {
      TrusLib_Close(&cow);
      TrusLib_Unlink(path.c_str(), 0, 0);
      return ParvLib_MakeErrorFromSystem(ENOMEM);
   }
   *cowHandle = cow;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_InstallMirrorDriver(ParvLibHandle h, const char* nodePath, uint32_t, uint32_t* mirrorId,
                                         uint64_t* mirrorValue, uint32_t* deviceHandle, void* arg, uint32_t flags)
{
   if (!h || !nodePath || !mirrorId || !mirrorValue || !deviceHandle)
      return PARVLIB_ERR_FAILED;
   auto m = std::make_unique<Mirror>();
   m->chain = h;
   if (flags & PARVLIB_MIRROR_COPY_SOURCE) {
      if (arg == nullptr)
         return PARVLIB_ERR_FAILED;
      m->source = static_cast<ParvLibHandle>(arg);
      std::string link;
      if (ParvLibError e = LinkPath(m->source, 0, &link))
         return e;
      m->sourceLink = RealPath(link);
   }
   m->disk.ctx = m.get();
   m->disk.copy = MirrorCopy;
   if (TrusLibError e = OpenNode(nodePath, &m->node))
      return ParvLib_MakeErrorFromObj(e);
   const QmrMirrorDisk* disk = &m->disk;
   if (TrusLibError e = NodeCall(m->node, QMR_FN_ATTACH_MIRROR, &disk, sizeof disk)) {
      TrusLib_Close(&m->node);
      return ParvLib_MakeErrorFromObj(e);
   }
   TrusLibHandle caller = 0;
   if (TrusLibError e = OpenNode(nodePath, &caller)) {
      (void)Release(std::move(m));
      return ParvLib_MakeErrorFromObj(e);
   }
   std::unique_lock<std::mutex> lock(gLock);
   m->id = gNextId++;
   if (gNextId == 0)
      gNextId = 1;
   m->value = (static_cast<uint64_t>(m->node) << 32) | m->id;
   *mirrorId = m->id;
   *mirrorValue = m->value;
   *deviceHandle = caller;
   if (m->source != nullptr) {
      try {
         m->applier = std::thread(ApplierLoop, m.get());
      } catch (const std::system_error& e) {
         // A host out of threads fails the installation, as the driver's
         // own refusal would; nothing of the mirror stays.
         const int code = e.code().value();
         lock.unlock();
         TrusLib_Close(&caller);
         (void)Release(std::move(m));
         return ParvLib_MakeErrorFromSystem(code);
      }
      ++gCopies;
   }
   Mirrors().emplace(h, std::move(m));
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLib_DetachMirrorDriver(ParvLibHandle h, uint32_t mirrorId, uint64_t mirrorValue, uint32_t)
{
   std::unique_ptr<Mirror> m;
   {
      std::lock_guard<std::mutex> g(gLock);
      auto range = Mirrors().equal_range(h);
      for (auto it = range.first; it != range.second; ++it) {
         if (it->second->id == mirrorId && it->second->value == mirrorValue) {
            if (it->second->source != nullptr)
               --gCopies;
            m = std::move(it->second);
            Mirrors().erase(it);
            break;
         }
      }
   }
   if (!m)
      return PARVLIB_ERR_FAILED;
   return Release(std::move(m));
}

} // extern "C"
