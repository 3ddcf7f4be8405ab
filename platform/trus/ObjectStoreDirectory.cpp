#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/trus/Kdirs.h"
#include "platform/trus/NBoxLib.h"
#include "platform/helpers/HostRoot.h"
#include "platform/trus/ObjectStoreTestHooks.h"
#include "platform/trus/ObjectStoreVolumes.h"
#include "platform/trus/Qarn.h"

struct KdirsSession {
   uint32_t version;
};

struct ZemDb {
   std::map<std::string, std::string> values;
};

namespace {

using Uuid = std::string; // 16 raw bytes

Uuid U(const uint8_t* b) { return Uuid(reinterpret_cast<const char*>(b), 16); }

struct DirEntry {
   std::vector<uint8_t> payload;
   Uuid object;
   bool deleted = false;
};

struct NBox {
   std::string id;
   bool hasMetadata = true;
   bool hasName = true;
   std::string name;
};

struct Failure {
   HVK_ReturnStatus status = 0;
   int times = 0;
};

struct Store {
   std::mutex lock;
   std::map<Uuid, Uuid> containerToCluster;
   std::map<Uuid, std::vector<DirEntry>> directories; // by cluster
   std::map<std::string, std::vector<NBox>> nboxes;   // by container id
   std::map<std::string, Failure> failures;
};

Store& S()
{
   static Store* s = new Store;
   return *s;
}

HVK_ReturnStatus Injected(const char* fn)
{
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.failures.find(fn);
   if (it == s.failures.end() || it->second.times == 0)
      return 0;
   if (it->second.times > 0)
      --it->second.times;
   return it->second.status;
}

void* DefaultAlloc(size_t n) { return std::malloc(n); }

// Marshalled KdirsQbfsName: "QN1", name length (4 bytes LE), name, object
// uuid, flags (4 bytes LE), container uuid.
constexpr char kMagic[3] = {'Q', 'N', '1'};

void Put32(std::vector<uint8_t>& v, uint32_t x)
{
   for (int i = 0; i < 4; ++i)
      v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint32_t Get32(const uint8_t* p)
{
   return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
          (static_cast<uint32_t>(p[3]) << 24);
}

std::vector<uint8_t> Marshal(const KdirsQbfsName& r)
{
   std::vector<uint8_t> v(kMagic, kMagic + 3);
   const char* name = r.name ? r.name : "";
   uint32_t len = static_cast<uint32_t>(std::strlen(name));
   Put32(v, len);
   v.insert(v.end(), name, name + len);
   v.insert(v.end(), r.objectUuid, r.objectUuid + 16);
   Put32(v, r.flags);
   v.insert(v.end(), r.containerUuid, r.containerUuid + 16);
   return v;
}

// ---- datastores presented as object storage (ObjectStoreVolumes.h) ----

// The top-level entries of a presented datastore's folder, in name order;
// empty for a datastore that is not presented.
bool PresentedEntries(const std::string& datastore, std::vector<std::string>& names)
{
   const std::vector<std::string> presented = TrusVolumes::PresentedDatastores();
   if (std::find(presented.begin(), presented.end(), datastore) == presented.end())
      return false;
   std::error_code ec;
   for (std::filesystem::directory_iterator it(Plat::HostPath("/kvol/volumes/") + datastore, ec), end; !ec && it != end;
        it.increment(ec)) {
      names.push_back(it->path().filename().string());
   }
   std::sort(names.begin(), names.end());
   return true;
}

// The presented "qarn:" datastore whose container is this uuid, or "".
std::string PresentedQarn(const Uuid& container)
{
   for (const std::string& ds : TrusVolumes::PresentedDatastores()) {
      uint8_t b[16];
      if (ds.rfind("qarn:", 0) == 0 && TrusVolumes::ParseSixteenSixteen(ds.substr(5), b) && U(b) == container)
         return ds;
   }
   return std::string();
}

// REQUIRES: the store's lock. The test entries of a cluster, then one entry
// per object of a presented datastore that is that cluster.
std::vector<DirEntry> Entries(Store& s, const Uuid& cluster)
{
   std::vector<DirEntry> out;
   auto dir = s.directories.find(cluster);
   if (dir != s.directories.end())
      out = dir->second;
   std::vector<std::string> names;
   const std::string ds = PresentedQarn(cluster);
   if (ds.empty() || !PresentedEntries(ds, names))
      return out;
   for (const std::string& name : names) {
      KdirsQbfsName r{};
      r.name = const_cast<char*>(name.c_str());
      TrusVolumes::ObjectUuid(name, r.objectUuid);
      DirEntry e;
      e.payload = Marshal(r);
      e.object = U(r.objectUuid);
      out.push_back(std::move(e));
   }
   return out;
}

} // namespace

extern "C" {

QuorAllocFn Quor_DefaultAllocator(void) { return DefaultAlloc; }

HVK_ReturnStatus KDIRS_Initialize(uint32_t version, uint32_t, KdirsHandle* handle)
{
   if (!handle)
      return 8;
   *handle = nullptr;
   if (HVK_ReturnStatus f = Injected("KDIRS_Initialize"))
      return f;
   *handle = new KdirsSession{version};
   return 0;
}

void KDIRS_Deinitialize(KdirsHandle handle) { delete handle; }

HVK_ReturnStatus KDIRS_FindEntryForCluster(const KdirsQuery* query, uint32_t next, KdirsEntryHeader* header,
                                           uint32_t queryLength, const uint8_t clusterUuid[16])
{
   if (!query || !header || !clusterUuid || queryLength != sizeof(KdirsQuery))
      return 8;
   if (HVK_ReturnStatus f = Injected("KDIRS_FindEntryForCluster"))
      return f;
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   const std::vector<DirEntry> dir = Entries(s, U(clusterUuid));
   uint64_t start = next ? header->cursor + 1 : 0;
   if ((query->type & query->mask) != (KDIRS_ENTRY_QBFS_NAME & query->mask)) {
      return KDIRS_NO_MORE_ENTRIES;
   }
   if (start >= dir.size())
      return KDIRS_NO_MORE_ENTRIES;
   std::memset(header, 0, sizeof *header);
   std::memcpy(header->clusterUuid, clusterUuid, 16);
   header->type = KDIRS_ENTRY_QBFS_NAME;
   header->payloadLength = static_cast<uint32_t>(dir[start].payload.size());
   header->cursor = start;
   return 0;
}

HVK_ReturnStatus KDIRS_FindFullEntryByHeaderForCluster(const KdirsEntryHeader* header, uint32_t, QuorAllocFn alloc,
                                                       uint32_t, KdirsEntry** entry, const uint8_t clusterUuid[16])
{
   if (!header || !entry || !clusterUuid)
      return 8;
   *entry = nullptr;
   if (HVK_ReturnStatus f = Injected("KDIRS_FindFullEntryByHeaderForCluster"))
      return f;
   if (!alloc)
      alloc = DefaultAlloc;
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   const std::vector<DirEntry> dir = Entries(s, U(clusterUuid));
   if (header->cursor >= dir.size())
      return 0x0bad0001;
   const DirEntry& d = dir[header->cursor];
   auto* e = static_cast<KdirsEntry*>(alloc(sizeof(KdirsEntry)));
   if (!e)
      return 5;
   e->header = *header;
   e->header.payloadLength = static_cast<uint32_t>(d.payload.size());
   e->payload = static_cast<uint8_t*>(alloc(d.payload.size() ? d.payload.size() : 1));
   if (!e->payload) {
      std::free(e);
      return 5;
   }
   if (!d.payload.empty())
      std::memcpy(e->payload, d.payload.data(), d.payload.size());
   *entry = e;
   return 0;
}

void KDIRS_FreeEntry(KdirsEntry* entry)
{
   if (!entry)
      return;
   std::free(entry->payload);
   std::free(entry);
}

int Quor_UmshSingleStructure(const char* typeName, const void* data, uint32_t length, QuorAllocFn alloc, void** out)
{
   if (!out)
      return 1;
   *out = nullptr;
   if (!typeName || std::strcmp(typeName, "KdirsQbfsName") != 0 || !data)
      return 1;
   if (!alloc)
      alloc = DefaultAlloc;
   const auto* p = static_cast<const uint8_t*>(data);
   if (length < 7 || std::memcmp(p, kMagic, 3) != 0)
      return 1;
   uint32_t nameLen = Get32(p + 3);
   if (nameLen > length || length - 7 < static_cast<uint64_t>(nameLen) + 16 + 4 + 16)
      return 1;
   auto* r = static_cast<KdirsQbfsName*>(alloc(sizeof(KdirsQbfsName)));
   if (!r)
      return 1;
   r->name = static_cast<char*>(alloc(nameLen + 1));
   if (!r->name) {
      std::free(r);
      return 1;
   }
   const uint8_t* q = p + 7;
   std::memcpy(r->name, q, nameLen);
   r->name[nameLen] = '\0';
   q += nameLen;
   std::memcpy(r->objectUuid, q, 16);
   r->flags = Get32(q + 16);
   std::memcpy(r->containerUuid, q + 20, 16);
   *out = r;
   return 0;
}

void Quor_FreeStructure(const char*, void* structure)
{
   if (!structure)
      return;
   std::free(static_cast<KdirsQbfsName*>(structure)->name);
   std::free(structure);
}

uint32_t Quor_MshQbfsName(const KdirsQbfsName* record, void* out, uint32_t capacity)
{
   if (!record)
      return 0;
   std::vector<uint8_t> v = Marshal(*record);
   if (out)
      std::memcpy(out, v.data(), v.size() < capacity ? v.size() : capacity);
   return static_cast<uint32_t>(v.size());
}

HVK_ReturnStatus QARN_GetClusterIdForContainerId(const uint8_t containerUuid[16], uint8_t clusterUuid[16])
{
   if (!containerUuid || !clusterUuid)
      return 8;
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto it = s.containerToCluster.find(U(containerUuid));
   if (it != s.containerToCluster.end()) {
      std::memcpy(clusterUuid, it->second.data(), 16);
      return 0;
   }
   if (!PresentedQarn(U(containerUuid)).empty()) {
      std::memcpy(clusterUuid, containerUuid, 16);
      return 0;
   }
   return QARN_NOT_FOUND;
}

int QARN_IsObjectDeleted(const uint8_t clusterUuid[16], const uint8_t objectUuid[16])
{
   if (!clusterUuid || !objectUuid)
      return 0;
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   auto dir = s.directories.find(U(clusterUuid));
   if (dir == s.directories.end())
      return 0;
   for (const DirEntry& e : dir->second) {
      if (e.object == U(objectUuid) && e.deleted)
         return 1;
   }
   return 0;
}

NBoxLibError NBoxLib_QueryAllConfigNBoxs(const char* containerId, uint32_t maxCount, uint32_t,
                                         NBoxLibQueryResult** result, void*)
{
   if (!result)
      return NBOXLIB_ERR_GENERIC;
   *result = nullptr;
   if (!containerId)
      return NBOXLIB_ERR_GENERIC;
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   std::vector<NBox> boxes;
   auto it = s.nboxes.find(containerId);
   if (it != s.nboxes.end()) {
      boxes = it->second;
   } else {
      std::vector<std::string> names;
      const std::string ds = containerId;
      if (ds.rfind("nbox:", 0) != 0 || !PresentedEntries(ds, names))
         return NBOXLIB_ERR_NO_CONTAINER;
      for (const std::string& name : names) {
         uint8_t id[16];
         TrusVolumes::ObjectUuid(name, id);
         NBox n;
         n.id = TrusVolumes::CanonicalUuid(id);
         n.name = name;
         boxes.push_back(std::move(n));
      }
   }
   auto* r = new NBoxLibQueryResult;
   r->count = static_cast<uint32_t>(boxes.size() < maxCount ? boxes.size() : maxCount);
   r->items = new NBoxLibItem[r->count];
   for (uint32_t i = 0; i < r->count; ++i) {
      const NBox& n = boxes[i];
      r->items[i].id = strdup(n.id.c_str());
      r->items[i].metadata = nullptr;
      if (n.hasMetadata) {
         r->items[i].metadata = new ZemDb;
         if (n.hasName)
            r->items[i].metadata->values[NBOX_KV_KEY_NAME] = n.name;
      }
   }
   *result = r;
   return 0;
}

ZemDb* NBoxLib_GetNBoxInfoMetadata(const NBoxLibItem* item) { return item ? item->metadata : nullptr; }

const char* NBoxLib_Err2MsgString(NBoxLibError err)
{
   switch (err) {
      case NBOXLIB_SUCCESS: return "Success";
      case NBOXLIB_ERR_NO_CONTAINER: return "No such virtual-volume container";
      default: return "Virtual-volume library failure";
   }
}

void NBoxLib_FreeQueryResult(NBoxLibQueryResult* result)
{
   if (!result)
      return;
   for (uint32_t i = 0; i < result->count; ++i) {
      std::free(result->items[i].id);
      delete result->items[i].metadata;
   }
   delete[] result->items;
   delete result;
}

const char* ZemGet(const ZemDb* db, const char* key)
{
   if (!db || !key)
      return nullptr;
   auto it = db->values.find(key);
   return it == db->values.end() ? nullptr : it->second.c_str();
}

void ObjectStoreTest_AddContainer(const uint8_t containerUuid[16], const uint8_t clusterUuid[16])
{
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.containerToCluster[U(containerUuid)] = U(clusterUuid);
}

void ObjectStoreTest_AddName(const uint8_t clusterUuid[16], const KdirsQbfsName* record, int deleted)
{
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   DirEntry e;
   e.payload = Marshal(*record);
   e.object = U(record->objectUuid);
   e.deleted = deleted != 0;
   s.directories[U(clusterUuid)].push_back(std::move(e));
}

void ObjectStoreTest_AddRawEntry(const uint8_t clusterUuid[16], const void* payload, uint32_t length)
{
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   DirEntry e;
   const auto* p = static_cast<const uint8_t*>(payload);
   e.payload.assign(p, p + length);
   s.directories[U(clusterUuid)].push_back(std::move(e));
}

void ObjectStoreTest_FailCall(const char* function, HVK_ReturnStatus status, int times)
{
   if (!function)
      return;
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.failures[function] = Failure{status, times};
}

void ObjectStoreTest_AddNBox(const char* containerId, const char* id, const char* name, int hasMetadata)
{
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   NBox n;
   n.id = id ? id : "";
   n.hasMetadata = hasMetadata != 0;
   n.hasName = name != nullptr;
   n.name = name ? name : "";
   s.nboxes[containerId ? containerId : ""].push_back(std::move(n));
}

void ObjectStoreTest_Reset(void)
{
   Store& s = S();
   std::lock_guard<std::mutex> g(s.lock);
   s.containerToCluster.clear();
   s.directories.clear();
   s.nboxes.clear();
   s.failures.clear();
}

} // extern "C"
