#include "platform/parvlib/ParvLibLink.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/helpers/Glosa.h"
#include "platform/nep/Nep.h"

namespace {

std::string Hex8(uint32_t v)
{
   char b[16];
   std::snprintf(b, sizeof b, "%08x", v);
   return b;
}

bool ParseU64(const std::string& s, uint64_t* v, int base = 10)
{
   if (s.empty())
      return false;
   char* end = nullptr;
   errno = 0;
   unsigned long long r = std::strtoull(s.c_str(), &end, base);
   if (errno || *end)
      return false;
   *v = r;
   return true;
}

void SplitPath(const std::string& path, std::string* dir, std::string* stem)
{
   size_t slash = path.rfind('/');
   *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
   std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
   if (base.size() > 5 && base.compare(base.size() - 5, 5, ".zimg") == 0)
      base.resize(base.size() - 5);
   *stem = base;
}

ParvLibError Sys(int e) { return ParvLib_MakeErrorFromSystem(e ? e : EIO); }

// A rename or removal in dir is durable only once dir itself is flushed.
ParvLibError SyncDir(const std::string& dir)
{
   return Nep_SyncDirectory(dir.empty() ? "." : dir.c_str()) == 0 ? ParvLibError(PARVLIB_SUCCESS) : Sys(errno);
}

// Creates (or empties) a file and flushes it.
// Not flushed on its own: the files of a link are made durable by the flush
// of the folder that follows the descriptor's rename (the same folder, the
// rename after their creation), and nothing relies on them before that.
ParvLibError MakeEmptyFile(const std::string& p)
{
   int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0)
      return Sys(errno);
   ::close(fd);
   return PARVLIB_SUCCESS;
}

// A direct write past the end of a file is done by the file system one at
// a time and waits for every other write in flight (it moves the size), so
// a writable data file spans the link's whole capacity from the start: a
// size only, which holds no blocks and reads as a hole. Best effort: a file
// left shorter only writes slower.
void SpanCapacity(int fd, uint64_t bytes)
{
   struct stat st;
   if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < bytes)
      (void)::ftruncate(fd, static_cast<off_t>(bytes));
}

} // namespace

ParvLibLink::~ParvLibLink()
{
   if (data)
      KwiMgr_CloseFile(data);
   NepIO_Close(&map_);
}

ParvLibError ParvLibLink::FromKwi(KwiMgr_Result r)
{
   switch (KWIMGR_RESULT_KIND(r)) {
      case KWIMGR_KIND_SUCCESS: return PARVLIB_SUCCESS;
      case KWIMGR_KIND_ERRNO: return ParvLib_MakeErrorFromSystem(static_cast<int>(KWIMGR_RESULT_VALUE(r)));
      case KWIMGR_KIND_NEPIO: return ParvLib_MakeErrorFromFileIO(static_cast<uint32_t>(KWIMGR_RESULT_VALUE(r)));
      default: return PARVLIB_ERR_FAILED;
   }
}

ParvLibError ParvLibLink::Create(const std::string& path, const ParvLibLinkSpec& spec)
{
   if (spec.capacity == 0 || spec.capacity > kMaxCapacity || spec.grainSectors == 0 || spec.grainSectors > kMaxGrain ||
       (spec.grainSectors & (spec.grainSectors - 1)))
      return PARVLIB_ERR_FAILED;
   if (Nep_Exists(path.c_str()))
      return Sys(EEXIST);
   std::unique_ptr<ParvLibLink> l(new ParvLibLink());
   l->path = path;
   SplitPath(path, &l->dir, &l->stem);
   l->extent = l->stem + "-sparse.zimg";
   l->mapName = l->stem + "-map.zimg";
   l->capacity = spec.capacity;
   l->grainSectors = spec.grainSectors;
   l->diskType = spec.diskType;
   l->adapterType = spec.adapterType;
   l->allocType = spec.allocType;
   l->cid = spec.cid;
   l->parentCid = spec.parentCid;
   l->parentHint = spec.parentHint;
   RAND_bytes(reinterpret_cast<unsigned char*>(&l->diskId), sizeof l->diskId);
   l->ddb["longContentID"] = spec.longContentId.empty() ? Hex8(l->cid) : spec.longContentId;
   l->bootId = CurrentBootId();
   // Data files first: a crash before the descriptor leaves no disk, only
   // stray "<stem>-*.zimg" files.
   if (ParvLibError e = MakeEmptyFile(l->DataPath()))
      return e;
   if (ParvLibError e = MakeEmptyFile(l->MapPath()))
      return e;
   return l->WriteDescriptor();
}

ParvLibError ParvLibLink::Load(const std::string& path, bool openData, uint32_t access, const std::string& manager,
                               std::unique_ptr<ParvLibLink>* out)
{
   out->reset();
   NepIO_FileDescriptor d;
   NepIOResult r = NepIO_Open(&d, path.c_str(), NEPIO_ACCESS_READ, NEPIO_OPEN);
   if (r == NEPIO_ERROR_FILE_NOT_FOUND)
      return PARVLIB_ERR_NOT_FOUND;
   if (r != NEPIO_SUCCESS)
      return ParvLib_MakeErrorFromFileIO(r);
   int64_t size = NepIO_GetSize(&d);
   if (size < 0 || size > (1 << 20)) {
      NepIO_Close(&d);
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   }
   std::string text(static_cast<size_t>(size), '\0');
   uint64_t n = 0;
   r = NepIO_Pread(&d, text.data(), text.size(), 0, &n);
   NepIO_Close(&d);
   if (r != NEPIO_SUCCESS)
      return ParvLib_MakeErrorFromFileIO(r);
   if (text.find('\0') != std::string::npos)
      return PARVLIB_ERR_BAD_DESCRIPTOR;

   std::unique_ptr<Glosa_Dict, decltype(&Glosa_Free)> dict(Glosa_Create(), &Glosa_Free);
   if (!dict || !Glosa_LoadFromBuffer(dict.get(), text.c_str(), 1))
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   std::unique_ptr<ParvLibLink> l(new ParvLibLink());
   l->path = path;
   SplitPath(path, &l->dir, &l->stem);
   std::map<std::string, std::string> all;
   Glosa_Iterate(
      dict.get(),
      [](const char* k, const char* v, uint8_t, int, void* ctx) {
         (*static_cast<std::map<std::string, std::string>*>(ctx))[k] = v;
         return 0;
      },
      &all, 1);
   auto get = [&](const char* k) {
      auto it = all.find(k);
      return it == all.end() ? std::string() : it->second;
   };
   uint64_t v;
   if (get("version") != "1")
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   if (!ParseU64(get("capacitySectors"), &l->capacity) || l->capacity == 0 || l->capacity > kMaxCapacity)
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   if (!ParseU64(get("grainSectors"), &l->grainSectors) || l->grainSectors == 0 || l->grainSectors > kMaxGrain ||
       (l->grainSectors & (l->grainSectors - 1)))
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   if (!ParseU64(get("createType"), &v))
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   l->diskType = static_cast<uint32_t>(v);
   if (ParseU64(get("adapterType"), &v))
      l->adapterType = static_cast<uint32_t>(v);
   if (ParseU64(get("allocType"), &v))
      l->allocType = static_cast<uint32_t>(v);
   if (!ParseU64(get("CID"), &v, 16))
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   l->cid = static_cast<uint32_t>(v);
   if (ParseU64(get("parentCID"), &v, 16))
      l->parentCid = static_cast<uint32_t>(v);
   ParseU64(get("diskId"), &l->diskId);
   l->extent = get("extent");
   l->mapName = get("map");
   // Data file names are plain names in the descriptor's folder; anything
   // else would let a descriptor point the library at arbitrary files.
   for (const std::string* name : {&l->extent, &l->mapName})
      if (name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
         return PARVLIB_ERR_BAD_DESCRIPTOR;
   l->parentHint = get("parentFileNameHint");
   l->nativeParentHint = get("nativeParentHint");
   l->objectId = get("objectId");
   l->bootId = get("bootId");
   const std::string failed = get("flushFailed");
   if (!failed.empty() && failed != "1")
      return PARVLIB_ERR_BAD_DESCRIPTOR;
   l->flushFailed = failed == "1";
   for (const auto& [k, val] : all)
      if (k.rfind("ddb.", 0) == 0)
         l->ddb[k.substr(4)] = val;

   if (openData) {
      KwiMgr_Result kr = KwiMgr_OpenFile(manager.c_str(), l->DataPath().c_str(), access, NEPIO_OPEN, &l->data);
      if (KWIMGR_RESULT_KIND(kr) != KWIMGR_KIND_SUCCESS) {
         ParvLibError e = FromKwi(kr);
         return PARVLIB_ERROR_KIND(e) == PARVLIB_ERR_FILEIO && ((e >> 12) & 0xf) == NEPIO_ERROR_FILE_NOT_FOUND
                   ? ParvLibError(PARVLIB_ERR_CORRUPT)
                   : e;
      }
      uint32_t fd = 0;
      if (KWIMGR_RESULT_KIND(KwiMgr_GetFd(l->data, &fd)) == KWIMGR_KIND_SUCCESS)
         l->dataFd_ = static_cast<int>(fd);
      if (access & NEPIO_ACCESS_WRITE) {
         SpanCapacity(l->dataFd_, l->NumGrains() * l->grainSectors * PARVLIB_SECTOR_SIZE);
         // A handle knows nothing of what earlier ones left unflushed (a
         // close whose flush failed, another process): its first flush is
         // never skipped.
         l->NoteDataChanged();
      }
      uint32_t mapAccess = (access & NEPIO_ACCESS_WRITE) ? NEPIO_ACCESS_WRITE : NEPIO_ACCESS_READ;
      NepIOResult mr = NepIO_Open(&l->map_, l->MapPath().c_str(), mapAccess, NEPIO_OPEN);
      if (mr != NEPIO_SUCCESS)
         return mr == NEPIO_ERROR_FILE_NOT_FOUND ? ParvLibError(PARVLIB_ERR_CORRUPT) : ParvLib_MakeErrorFromFileIO(mr);
      if (ParvLibError e = l->LoadMap())
         return e;
      if (access & NEPIO_ACCESS_WRITE) {
         // Grains dropped by LoadMap leave the file before anything else.
         if (ParvLibError e = l->FlushMap())
            return e;
         const std::string& boot = CurrentBootId();
         const std::string was = l->bootId;
         bool rewrite = false;
         if (!boot.empty() && l->bootId != boot) {
            // Before this handle names unflushed data in the map, the
            // descriptor must say which boot may trust it. Without that, new
            // grains are flushed before their bits are written.
            l->bootId = boot;
            rewrite = true;
         }
         if (l->flushFailed) {
            // The link may have lost writes that a caller was told had
            // completed: it no longer holds the content recorded for it.
            l->NewContentId();
            l->flushFailed = false;
            l->descriptorDirty = true;
            rewrite = true;
         }
         // A new content id that could not be written stays dirty, for the
         // close to write; the record of the failure stays on disk meanwhile.
         if (rewrite && l->WriteDescriptor() != PARVLIB_SUCCESS)
            l->bootId = was;
      }
   }
   *out = std::move(l);
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLibLink::LoadMap()
{
   pages_.clear();
   const uint64_t numPages = (NumGrains() + kGrainsPerPage - 1) / kGrainsPerPage;
   int64_t size = NepIO_GetSize(&map_);
   if (size < 0)
      return Sys(errno);
   off_t pos = 0;
   while (pos < size) {
      off_t dataAt = ::lseek(map_.fd, pos, SEEK_DATA);
      if (dataAt < 0)
         break; // ENXIO: only holes remain
      off_t holeAt = ::lseek(map_.fd, dataAt, SEEK_HOLE);
      if (holeAt < 0)
         holeAt = size;
      for (uint64_t p = static_cast<uint64_t>(dataAt) / kPageBytes; p * kPageBytes < static_cast<uint64_t>(holeAt);
           ++p) {
         if (p >= numPages)
            break; // bits past the capacity are ignored
         std::unique_ptr<uint8_t[]> page(new uint8_t[kPageBytes]());
         uint64_t n = 0;
         NepIOResult r = NepIO_Pread(&map_, page.get(), kPageBytes, p * kPageBytes, &n);
         if (r != NEPIO_SUCCESS && r != NEPIO_ERROR_EOF)
            return ParvLib_MakeErrorFromFileIO(r);
         bool any = false;
         for (uint64_t i = 0; i < kPageBytes && !any; ++i)
            any = page[i] != 0;
         if (any)
            pages_[p] = std::move(page);
      }
      pos = holeAt;
   }
   // Unflushed data named by the map survives only as long as the page cache
   // that holds it: a machine that restarted since may have lost it, and
   // such grains read as before the write.
   const bool trust = DefersDataFlush() && !flushFailed;
   for (auto& [p, page] : pages_) {
      bool any = false;
      for (uint64_t i = 0; i < kPageBytes; ++i) {
         uint8_t b = page[i];
         for (unsigned sh = 0; sh < 8; sh += 2)
            if (((b >> sh) & 3) == kGrainPending) {
               any = true;
               if (!trust)
                  b = static_cast<uint8_t>(b & ~(3u << sh));
            }
         page[i] = b;
      }
      if (any && trust)
         pendingPages_.insert(p);
      else if (any)
         dirtyPages_.push_back(p);
   }
   return PARVLIB_SUCCESS;
}

void ParvLibLink::NoteFlushFailed()
{
   if (flushFailed)
      return;
   flushFailed = true;
   descriptorDirty = true;
   (void)WriteDescriptor();
}

void ParvLibLink::NewContentId()
{
   uint32_t v;
   do {
      RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
   } while (v == 0xfffffffe || v == 0xffffffff || v == cid);
   cid = v;
   ddb["longContentID"] = Hex8(v);
}

const std::string& ParvLibLink::CurrentBootId()
{
   static const std::string id = [] {
      std::string v;
      if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
         char buf[64] = {};
         if (std::fgets(buf, sizeof buf, f))
            v = buf;
         std::fclose(f);
      }
      while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
         v.pop_back();
      return v;
   }();
   return id;
}

void ParvLibLink::SettleRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t epoch)
{
   if (epoch != dropEpoch_)
      return;
   for (auto [g0, n] : runs)
      for (uint64_t g = g0; g < g0 + n; ++g) {
         auto it = pages_.find(g / kGrainsPerPage);
         if (it == pages_.end())
            continue;
         const uint64_t i = g % kGrainsPerPage;
         if (((it->second[i / 4] >> ((i % 4) * 2)) & 3) == kGrainPending)
            SetGrainState(g, kGrainData);
      }
}

void ParvLibLink::SettlePending()
{
   for (uint64_t p : pendingPages_) {
      auto it = pages_.find(p);
      if (it == pages_.end())
         continue;
      bool changed = false;
      for (uint64_t i = 0; i < kPageBytes; ++i) {
         uint8_t& b = it->second[i];
         for (unsigned sh = 0; sh < 8; sh += 2)
            if (((b >> sh) & 3) == kGrainPending) {
               b = static_cast<uint8_t>((b & ~(3u << sh)) | (unsigned(kGrainData) << sh));
               changed = true;
            }
      }
      if (changed)
         dirtyPages_.push_back(p);
   }
   pendingPages_.clear();
}

uint8_t ParvLibLink::GrainState(uint64_t g) const
{
   auto it = pages_.find(g / kGrainsPerPage);
   if (it == pages_.end())
      return kGrainNone;
   uint64_t i = g % kGrainsPerPage;
   uint8_t s = (it->second[i / 4] >> ((i % 4) * 2)) & 3;
   return s == kGrainPending ? kGrainData : s;
}

void ParvLibLink::SetGrainState(uint64_t g, uint8_t s)
{
   uint64_t p = g / kGrainsPerPage;
   auto it = pages_.find(p);
   if (it == pages_.end()) {
      if (s == kGrainNone)
         return;
      it = pages_.emplace(p, std::unique_ptr<uint8_t[]>(new uint8_t[kPageBytes]())).first;
   }
   uint64_t i = g % kGrainsPerPage;
   uint8_t& b = it->second[i / 4];
   uint8_t shift = static_cast<uint8_t>((i % 4) * 2);
   uint8_t nb = static_cast<uint8_t>((b & ~(3u << shift)) | (static_cast<unsigned>(s) << shift));
   if (((b >> shift) & 3) == kGrainPending && s != kGrainPending && s != kGrainData)
      ++dropEpoch_;
   if (nb != b) {
      b = nb;
      dirtyPages_.push_back(p);
   }
   if (s == kGrainPending)
      pendingPages_.insert(p);
}

bool ParvLibLink::AnyHeld(uint64_t g0, uint64_t g1) const
{
   uint64_t g = g0;
   while (g < g1) {
      uint64_t p = g / kGrainsPerPage;
      uint64_t pageEnd = std::min(g1, (p + 1) * kGrainsPerPage);
      auto it = pages_.find(p);
      if (it == pages_.end()) {
         g = pageEnd;
         continue;
      }
      const uint8_t* page = it->second.get();
      for (; g < pageEnd; ++g) {
         uint64_t i = g % kGrainsPerPage;
         if ((page[i / 4] >> ((i % 4) * 2)) & 3)
            return true;
      }
   }
   return false;
}

ParvLibError ParvLibLink::WriteMap()
{
   if (dirtyPages_.empty())
      return PARVLIB_SUCCESS;
   std::sort(dirtyPages_.begin(), dirtyPages_.end());
   dirtyPages_.erase(std::unique(dirtyPages_.begin(), dirtyPages_.end()), dirtyPages_.end());
   static const uint8_t kZeroPage[kPageBytes] = {};
   mapUnflushed_ = true;
   for (uint64_t p : dirtyPages_) {
      auto it = pages_.find(p);
      const uint8_t* src = it != pages_.end() ? it->second.get() : kZeroPage;
      NepIOResult r = NepIO_Pwrite(&map_, src, kPageBytes, p * kPageBytes, nullptr);
      if (r != NEPIO_SUCCESS)
         return ParvLib_MakeErrorFromFileIO(r);
   }
   dirtyPages_.clear();
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLibLink::FlushMap()
{
   if (ParvLibError e = WriteMap())
      return e;
   if (!mapUnflushed_)
      return PARVLIB_SUCCESS;
   NepIOResult r = NepIO_Sync(&map_);
   if (r != NEPIO_SUCCESS) {
      // The file system may have dropped the pages it could not write and
      // need not say so again: every page is written anew before the next
      // flush may report success.
      for (const auto& [p, page] : pages_)
         dirtyPages_.push_back(p);
      return ParvLib_MakeErrorFromFileIO(r);
   }
   mapUnflushed_ = false;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLibLink::ClearAll()
{
   pages_.clear();
   pendingPages_.clear();
   unsettled.clear();
   ++dropEpoch_;
   dirtyPages_.clear();
   NepIOResult r = NepIO_Truncate(&map_, 0);
   if (r == NEPIO_SUCCESS)
      r = NepIO_Sync(&map_);
   if (r != NEPIO_SUCCESS)
      return ParvLib_MakeErrorFromFileIO(r);
   mapUnflushed_ = false;
   // Only now that no grain is visible may the data go.
   if (ParvLibError e = FromKwi(KwiMgr_TruncateFile(data, 0)))
      return e;
   SpanCapacity(dataFd_, NumGrains() * grainSectors * PARVLIB_SECTOR_SIZE);
   NoteDataChanged();
   return SyncData();
}

ParvLibError ParvLibLink::SyncData()
{
   if (dataFd_ < 0 || !dataUnflushed_.exchange(false, std::memory_order_acq_rel))
      return PARVLIB_SUCCESS;
   if (::fdatasync(dataFd_) == 0)
      return PARVLIB_SUCCESS;
   const int e = errno;
   // What the failed flush should have made durable still is not.
   NoteDataChanged();
   return Sys(e);
}

void ParvLibLink::PunchGrains(uint64_t g0, uint64_t n)
{
   if (dataFd_ < 0 || n == 0)
      return;
   uint64_t gb = grainSectors * PARVLIB_SECTOR_SIZE;
   // Best effort: a file system without hole punching keeps the bytes, which
   // no longer belong to any grain.
   ::fallocate(dataFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(g0 * gb),
               static_cast<off_t>(n * gb));
   NoteDataChanged();
}

ParvLibError ParvLibLink::ReadDataSync(void* buf, uint64_t byteOffset, uint64_t length)
{
   struct iovec v = {buf, length};
   return FromKwi(KwiMgr_Queue(data, &v, 1, KWIMGR_OP_READ, byteOffset, length, 0, nullptr, nullptr));
}

ParvLibError ParvLibLink::WriteDataSync(const void* buf, uint64_t byteOffset, uint64_t length)
{
   struct iovec v = {const_cast<void*>(buf), length};
   ParvLibError e = FromKwi(KwiMgr_Queue(data, &v, 1, KWIMGR_OP_WRITE, byteOffset, length, 0, nullptr, nullptr));
   // Also after a failure: part of it may have reached the file.
   NoteDataChanged();
   return e;
}

std::string ParvLibLink::ParentPath() const
{
   if (parentHint.empty())
      return "";
   if (parentHint[0] == '/')
      return parentHint;
   return dir + "/" + parentHint;
}

ParvLibError ParvLibLink::WriteDescriptor()
{
   RemBuf b;
   RemBuf_Init(&b);
   const char* header = "# Disk DescriptorFile\n";
   bool ok = RemBuf_Append(&b, header, std::strlen(header));
   auto put = [&](const std::string& k, const std::string& v) {
      ok = ok && GlosLL_MarshalLine(&b, k.c_str(), v.c_str());
   };
   put("version", "1");
   put("CID", Hex8(cid));
   put("parentCID", Hex8(parentCid));
   put("createType", std::to_string(diskType));
   put("capacitySectors", std::to_string(capacity));
   put("grainSectors", std::to_string(grainSectors));
   put("adapterType", std::to_string(adapterType));
   put("allocType", std::to_string(allocType));
   put("diskId", std::to_string(diskId));
   put("extent", extent);
   put("map", mapName);
   if (!parentHint.empty())
      put("parentFileNameHint", parentHint);
   if (!nativeParentHint.empty())
      put("nativeParentHint", nativeParentHint);
   if (!objectId.empty())
      put("objectId", objectId);
   if (!bootId.empty())
      put("bootId", bootId);
   if (flushFailed)
      put("flushFailed", "1");
   for (const auto& [k, v] : ddb)
      put("ddb." + k, v);
   if (!ok) {
      RemBuf_Destroy(&b);
      return PARVLIB_ERR_FAILED; // a key that cannot be stored
   }
   std::string tmp = path + ".tmp";
   NepIO_FileDescriptor d;
   NepIOResult r = NepIO_Open(&d, tmp.c_str(), NEPIO_ACCESS_WRITE, NEPIO_OPEN_CREATE_EMPTY);
   if (r == NEPIO_SUCCESS)
      r = NepIO_Pwrite(&d, b.data, b.len, 0, nullptr);
   if (r == NEPIO_SUCCESS)
      r = NepIO_Sync(&d);
   NepIOResult cr = NepIO_Close(&d);
   if (r == NEPIO_SUCCESS)
      r = cr;
   RemBuf_Destroy(&b);
   if (r != NEPIO_SUCCESS) {
      Nep_Unlink(tmp.c_str());
      return ParvLib_MakeErrorFromFileIO(r);
   }
   if (Nep_Rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      Nep_Unlink(tmp.c_str());
      return Sys(e);
   }
   // The new descriptor is in place but may not survive a power loss: the
   // link stays dirty, so the next write of it tries again.
   if (ParvLibError e = SyncDir(dir))
      return e;
   descriptorDirty = false;
   return PARVLIB_SUCCESS;
}

ParvLibError ParvLibLink::UnlinkFiles(const std::string& path)
{
   std::unique_ptr<ParvLibLink> l;
   if (ParvLibError e = Load(path, false, 0, "", &l))
      return e;
   if (Nep_Unlink(path.c_str()) != 0)
      return Sys(errno);
   // Until the removal is durable a power loss may bring the descriptor
   // back, so its data stays with it (files without a descriptor are no
   // disk and may be deleted later).
   if (ParvLibError e = SyncDir(l->dir))
      return e;
   Nep_Unlink(l->DataPath().c_str());
   Nep_Unlink(l->MapPath().c_str());
   return PARVLIB_SUCCESS;
}
