// PersistentCleanupWork: one cleanup (a file, disk or directory to delete)
// with its retry state. Made by PersistentCleanup for a new request (not
// stored yet, key null) or from a stored row (a restart or a batch).
//
// Its lock serialises the attempts, the deferral and a cancellation; its
// condition wakes a canceller that waits for an attempt whose timer already
// fired. The pending set and a scheduled timer hold references to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/kernix/Logger.h"
#include "platform/kernix/WorkQueue.h"
#include "server/db/DbRow.h"
#include "server/lro/PersistentCleanup.h"
#include "shared/Path.h"
#include "shared/RankWaitableObjectImpl.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class PersistentCleanupWork : public RankWaitableObjectImpl {
public:
   PersistentCleanupWork(const Tav_UUID& groupId, const Path& path, CleanupType type, const Path& childPath,
                         uint32_t diskHostReq, bool useNativeSnapshots, std::optional<std::string> snapshotCookie);
   // A stored row: its key, already counted in the group's references.
   PersistentCleanupWork(const Tav_UUID& groupId, const Path& path, CleanupType type, const Path& childPath,
                         uint32_t diskHostReq, bool useNativeSnapshots, std::optional<std::string> snapshotCookie,
                         const DbKey& key);
   PersistentCleanupWork(const PersistentCleanupWork&) = delete;
   PersistentCleanupWork& operator=(const PersistentCleanupWork&) = delete;

   // "<type> '<path>' (key=<key or <not in DB>>)".
   std::string Text() const;
   const Path& GetPath() const { return _path; }
   std::string FullPath() const { return _path.FullPath(); }

   // One attempt, or a deferral when what must go first is still pending.
   // Returns the attempt's error (NONE after success, give-up or deferral
   // before an attempt). A work item already finished does nothing.
   TavError Run(bool stressDelays, bool doubleDelay);
   // Stops a scheduled retry (waiting for one whose timer fired); true when
   // the cleanup has completed.
   bool Cancel();

protected:
   ~PersistentCleanupWork() override = default;

private:
   // REQUIRES: the work lock held.
   TavError Attempt();
   void Defer(bool doubleDelay);
   TavError DeleteTarget(bool descriptorGone = false);
   // The data files of a disk cleanup whose descriptor is gone.
   TavError DeleteLeftoverDataFiles(const PersistentCleanupServices& services) const;
   bool DescriptorGone(const PersistentCleanupServices& services) const;

   const Tav_UUID _groupId;
   const Path _path;
   const CleanupType _type;
   DbKey _key;
   bool _storedInDb;
   uint32_t _retriesLeft;
   int64_t _delayUs;
   Kernix::Ref<Kernix::System::ScheduledItem> _timer;
   bool _cancelWaiter = false;
   bool _completed = false;
   bool _finished = false; // completed or given up, and out of the pending set
   uint32_t _diskHostReq;
   const bool _useNativeSnapshots;
   const Path _childPath;
   const std::optional<std::string> _snapshotCookie;
   const Kernix::Service::LogContextItems _logContext; // of the thread that made the request
};

} // namespace TavServer
