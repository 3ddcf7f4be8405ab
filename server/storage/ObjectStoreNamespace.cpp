#include "server/storage/ObjectStoreNamespace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/kernix/Logger.h"
#include "platform/liberrors/LibErrors.h"
#include "platform/trus/Kdirs.h"
#include "platform/trus/NBoxLib.h"
#include "platform/trus/Qarn.h"
#include "platform/trus/TrusLib.h"
#include "server/db/DistDb.h"
#include "server/storage/QbfsClient.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Log;

std::string CanonicalUuid(const uint8_t b[16])
{
   char text[64];
   int n = std::snprintf(
      text, sizeof text,
      "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

class KdirsSessionGuard {
public:
   ~KdirsSessionGuard() { KDIRS_Deinitialize(handle); }
   KdirsHandle handle = nullptr;
};

} // namespace

TavError DeleteNamespaceObject(const std::string& containerId, const std::string& nameSpace, bool nameIsUuid,
                               bool force)
{
   if (containerId.empty()) {
      return TavError::New().Comment("empty containerID!");
   }
   std::string cid = containerId;
   std::string provider = TrusLib_Type2Str(TRUSLIB_BACKEND_QARN);
   if (cid.rfind("nbox:", 0) == 0) {
      provider = TrusLib_Type2Str(TRUSLIB_BACKEND_NBOX);
      cid = cid.substr(5);
   }
   Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
       "Deleting namespace object c:'%1', ns:'%2' (force = '%3', prov = '%4')", cid, nameSpace,
       force ? "true" : "false", provider);
   QbfsIpcMessage msg;
   TavError err = FormatQbfsIpcMessage(cid, kQbfsOpDeleteNamespaceObject, provider, nameIsUuid ? "" : nameSpace,
                                       nameIsUuid ? std::optional<std::string>(nameSpace) : std::nullopt, force, msg);
   if (err) {
      return err;
   }
   return QbfsIpcRequest(msg).Comment("On QBFS IPC");
}

TavError FindClusterObjects(const std::string& containerId, std::map<std::string, std::string>& out)
{
   KdirsSessionGuard session;
   HVK_ReturnStatus status = KDIRS_Initialize(1, 0, &session.handle);
   if (status != 0) {
      // The lookups below do not need the session; they still run.
      TavError::NewHvk(status)
         .Comment("While initializing KDIRS")
         .Ignored(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
   }

   uint8_t container[16] = {};
   uint8_t cluster[16] = {};
   if (!containerId.empty()) {
      uint8_t* b = container;
      int n = std::sscanf(
         containerId.c_str(),
         "qarn:%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
         &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14],
         &b[15]);
      if (n != 16) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING, "Failed to convert cid %1 to UUID.",
             containerId);
         return TavError::New().Comment("Failed to convert cid %1 to UUID.", containerId);
      }
   }
   status = QARN_GetClusterIdForContainerId(container, cluster);
   if (status != 0) {
      TavError err = TavError::NewHvk(status).Comment("Failed to get cluster id for container '%1': %2",
                                                      CanonicalUuid(container), HVK_ReturnStatusToString(status));
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING,
          "Failed to get cluster id for container '%1': %2", CanonicalUuid(container),
          HVK_ReturnStatusToString(status));
      return err;
   }
   uint8_t filter[16] = {};
   if (std::memcmp(cluster, container, 16) != 0) {
      std::memcpy(filter, container, 16);
   }

   KdirsQuery query;
   std::memset(&query, 0, sizeof query);
   std::memcpy(query.clusterUuid, cluster, 16);
   query.type = KDIRS_ENTRY_QBFS_NAME;
   query.mask = KDIRS_ENTRY_QBFS_NAME;
   KdirsEntryHeader header;
   std::memset(&header, 0, sizeof header);
   const QuorAllocFn alloc = Quor_DefaultAllocator();
   for (uint32_t next = 0; (status = KDIRS_FindEntryForCluster(&query, next, &header, sizeof query, cluster)) == 0;
        next = 1) {
      KdirsEntry* entry = nullptr;
      if (KDIRS_FindFullEntryByHeaderForCluster(&header, 0, alloc, 1, &entry, cluster) != 0 || entry == nullptr) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "Cannot retrieve full QBFS_NAME entry.");
         return TavError::New().Comment("Cannot retrieve full QBFS_NAME entry.");
      }
      void* structure = nullptr;
      if (Quor_UmshSingleStructure("KdirsQbfsName", entry->payload, entry->header.payloadLength, alloc, &structure) !=
             0 ||
          structure == nullptr) {
         KDIRS_FreeEntry(entry);
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "Cannot unmarshal QBFS_NAME entry.");
         return TavError::New().Comment("Cannot unmarshal QBFS_NAME entry.");
      }
      const auto* record = static_cast<const KdirsQbfsName*>(structure);
      if (record->name != nullptr && record->name[0] != '\0' && (record->flags & KDIRS_NAME_HIDDEN) == 0 &&
          std::memcmp(record->containerUuid, filter, 16) == 0 && !QARN_IsObjectDeleted(cluster, record->objectUuid)) {
         std::string key = CanonicalUuid(record->objectUuid);
         if (key.size() == 36) {
            out.emplace(key, record->name);
         }
      }
      Quor_FreeStructure("KdirsQbfsName", structure);
      KDIRS_FreeEntry(entry);
   }
   if (status != KDIRS_NO_MORE_ENTRIES) {
      const std::string text = std::string("Error reading directory entries: ") + HVK_ReturnStatusToString(status);
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "%1", text);
      return TavError::NewHvk(status).Comment(text);
   }
   return TavError::NONE;
}

TavError QueryConfigNBoxs(const std::string& containerId, std::map<std::string, std::string>& out)
{
   NBoxLibQueryResult* result = nullptr;
   NBoxLibError rc = NBoxLib_QueryAllConfigNBoxs(containerId.c_str(), 0x7fffffff, 0, &result, nullptr);
   if (rc != NBOXLIB_SUCCESS) {
      const std::string text = std::string("Failed to query config nboxs, err: ") + NBoxLib_Err2MsgString(rc);
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "%1", text);
      NBoxLib_FreeQueryResult(result);
      return TavError::New().Comment(text);
   }
   for (uint32_t i = 0; result != nullptr && i < result->count; ++i) {
      const NBoxLibItem& item = result->items[i];
      const std::string id = item.id != nullptr ? item.id : "";
      ZemDb* db = NBoxLib_GetNBoxInfoMetadata(&item);
      if (db == nullptr) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "Empty ddb for nbox %1, skipping", id);
         continue;
      }
      const char* name = ZemGet(db, NBOX_KV_KEY_NAME);
      if (name == nullptr) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "Empty name for nbox %1, skipping", id);
         continue;
      }
      out.emplace(id, name);
   }
   NBoxLib_FreeQueryResult(result);
   return TavError::NONE;
}

const char* CleanupTypeName(uint32_t kind)
{
   // The database layer logs the same names; the table is kept there.
   return kind > static_cast<uint32_t>(INT32_MAX) ? "unknown" : DistDb::ToCleanupTypeName(static_cast<int32_t>(kind));
}

} // namespace TavServer
