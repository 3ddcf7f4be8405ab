// DatastoreRootDir: names one service directory on a datastore and derives
// the paths inside it.
//
// Layout (fixed for the whole system): the directory ".tavroot_" + the first
// 64 hex digits of SHA-512(service id), directly below the datastore's top
// level, holding "serviceId.dat" (exactly the service id's bytes),
// "mapping.db" and one "persistent-cleanup-index-<host id>.db" per host.
//
// A small immutable value, reference counted; safe to share between threads.
// Operations block in file calls and retry sleeps on the caller's thread.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/TavError.h"

class DatastoreRootDir : public Kernix::ObjectImpl {
public:
   static Kernix::Ref<DatastoreRootDir> Create(const std::string& datastore, const std::string& serviceId,
                                               const std::string& rootDirPath);

   const std::string& Datastore() const { return _datastore; }
   const std::string& ServiceId() const { return _serviceId; }

   Path MakeRootDirPath(const std::string& serviceId) const;
   std::string GetRootDirPath() const;
   std::string GetMappingDbPath() const;
   std::string GetServiceIdFilePath() const;
   std::string GetCleanupIndexPath(const std::string& hostId) const;
   static std::string CleanupIndexName(const std::string& hostId);

   // Makes sure the directory exists and carries this service id's stamp
   // (with create false, only checks). Missing, malformed, not-a-directory
   // cases give 42. A stamp naming another service is reported (42), never
   // overwritten.
   TavError CreateRootDir(bool create) const;
   TavError StampServiceId(const std::string& serviceId, const std::string& directory) const;
   static TavError ReadServiceId(const std::string& directory, std::string& out);
   bool VerifyServiceId(const std::string& directory) const;
   // Full paths of every cleanup index in the service directory.
   TavError ListCleanupIndices(std::vector<std::string>& out) const;
   TavError CleanupServiceDir(bool force) const;

   static TavError FindServiceFolders(const Path& datastoreRoot, std::vector<std::string>& out);
   static TavError EnumerateServiceIds(const std::string& datastore,
                                       std::vector<std::pair<std::string, std::string>>& out);
   static TavError CheckDuplicateServiceDirs(const std::set<std::string>& datastores, bool moveMappings);

private:
   DatastoreRootDir(std::string datastore, std::string serviceId, std::string rootDirPath);

   std::string _datastore;
   std::string _serviceId;
   std::string _rootDirPath;
};
