// CleanupIndex: the per-host persistent-cleanup index of one service
// directory: the group ids with pending cleanups, owned by one host and
// guarded by a lease in its single header row.
//
// Only the lease holder may change the index: every guarded write first
// sets the NOT NULL column tripwire to an expression that is NULL unless
// the caller's token is current (and it is the holder), so a writer whose
// lease was lost fails as a whole with 149 and nothing of its change stays.
//
// Every open of the file holds a pass of the CleanupIndexGate until the
// engine is closed again (by Close, or at the end of the one operation that
// opened it), so the orderly stop can wait for the index work under way and
// refuse what is asked for later: an operation that would open the file
// once the gate is closed fails with the gate's error and touches nothing.
//
// The object has no lock of its own; its users serialise their calls on one
// object. Between threads and hosts the engine's immediate transactions and
// the lease decide who may write.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/core/Timestamp.h"
#include "server/db/CleanupIndexGate.h"
#include "server/db/DbEngine.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class CleanupIndex : public Kernix::ObjectImpl {
public:
   struct Header {
      std::string leaseHolder;
      Timestamp leaseStart;
      int32_t leaseTerm = 0;
      int64_t leaseToken = 0;
   };

   static Kernix::Ref<CleanupIndex> Create(const std::string& datastore, const std::string& serviceId,
                                           const std::string& ownerHostId);
   CleanupIndex(const std::string& datastore, const std::string& serviceId, const std::string& rootDirPath,
                const std::string& ownerHostId, bool create);
   ~CleanupIndex() override;
   CleanupIndex(const CleanupIndex&) = delete;
   CleanupIndex& operator=(const CleanupIndex&) = delete;

   static DbSchema GetSchema();

   TavError Open();
   // The kept engine when open; otherwise the file opened for this call only,
   // usable while `pass` (then holding the open's pass) is kept.
   TavError GetDbHandle(Kernix::Ref<DbEngine>& out, CleanupIndexGate::Pass& pass);
   TavError Close();
   TavError CloseWithRetries();
   TavError Delete();
   bool IsOpen() const { return static_cast<bool>(_engine); }
   const std::string& IndexPath() const { return _indexPath; }
   const std::string& OwnerHostId() const { return _ownerHostId; }
   const std::string& Datastore() const { return _datastore; }
   // The service directory of this index.
   Path DirPath() const;

   TavError ReadHeader(Header& out);
   TavError AcquireLease(int64_t termSec, bool force, int64_t& token);
   TavError TerminateLease(int64_t token);

   TavError AddGroup(const Tav_UUID& group, int64_t token);
   TavError BulkAddGroup(const std::vector<Tav_UUID>& groups, int64_t token);
   TavError RemoveGroup(const Tav_UUID& group, int64_t token);
   TavError ReadAllGroups(std::vector<Tav_UUID>& out);

   // Take-over and merge.
   static TavError GetForeignIndices(const std::string& datastore, const std::string& serviceId,
                                     std::vector<std::string>& out);
   static TavError StealGroups(CleanupIndex& dest, CleanupIndex& foreign, int64_t destToken, int64_t foreignToken,
                               uint32_t& moved);
   static TavError TakeOverForeignIndices(const std::string& datastore, const std::string& serviceId,
                                          CleanupIndex& dest, uint32_t& moved);
   static TavError MergeAlternate(CleanupIndex& canonical, CleanupIndex& alternate);
   static TavError MoveIndices(const std::string& serviceIdFilter, const std::set<std::string>& datastores);

private:
   TavError OpenInto(Kernix::Ref<DbEngine>& out, CleanupIndexGate::Pass& pass);
   TavError GuardedWrite(const DbSqlSequence& writes, int64_t token, const char* what, TavError& err);
   static bool IsTripwire(DbEngine* engine, const TavError& err);

   // Declared before the engine, so that it is given back after the engine closed.
   CleanupIndexGate::Pass _openPass;
   Kernix::Ref<DbEngine> _engine;
   Kernix::Ref<TimestampState> _timestampState;
   std::string _datastore;
   std::string _serviceId;
   std::string _rootDirPath;
   std::string _ownerHostId;
   std::string _indexPath;
   bool _create;
};
