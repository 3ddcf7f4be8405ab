// GroupClientHandler: the per-group session handler of the wire server.
//
// Binds the current client session (session id, session token) to the
// group's active state, owns the group's request lock and runs every group
// request after checking its token. A newer session (a connect presenting
// session id 0, or the current id again) raises the token, so requests of an
// older connection fail with error 54 without touching the group.
//
// The session token never leaves the process and is never logged.
//
// Threads: every method may be called from any thread; group-level work
// runs under the request lock held exclusively, disk writes under it held
// shared for their disk.
//
// Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/storage/ActiveGroup.h"
#include "server/storage/RequestLock.h"
#include "shared/TavError.h"

namespace TavServer {

class GroupClientHandler {
public:
   static constexpr uint64_t kTokenRemoved = ~uint64_t{0};

   // storedSessionId: the session id kept for the group; sessionIdFile: where
   // a new one is stored (empty: not stored).
   GroupClientHandler(std::shared_ptr<ActiveGroup> group, uint64_t storedSessionId, std::string sessionIdFile);
   GroupClientHandler(const GroupClientHandler&) = delete;
   GroupClientHandler& operator=(const GroupClientHandler&) = delete;

   struct Session {
      uint64_t sessionId = 0;
      uint64_t token = 0;
      std::vector<ActiveGroup::DiskState> disks;
   };
   // INIT_SESSION. On success the session is the group's current one.
   TavError Connect(uint64_t clientSessionId, Session& out);
   // A connection that goes away with the current token ends the session.
   void Disconnect(uint64_t token);
   // The group is no longer registered here: every later call fails with 53.
   void ClearSession();

   TavError ValidateSessionId(uint64_t clientSessionId) const;
   TavError ValidateSessionToken(uint64_t token) const;

   TavError StartInstance(uint64_t token, const std::string& label, uint64_t sequence, uint32_t numFiles,
                          const std::vector<std::string>& diskIds);
   TavError Update(uint64_t token, const std::string& diskId, uint64_t offset, const uint8_t* data, uint32_t len);
   TavError Snapshot(uint64_t token, const std::string& diskId, uint32_t quiescedType, uint64_t bytesTransferred);

   // Any other group request: fn runs on the active group after the token
   // check, under the request lock held shared for diskId, or exclusively.
   TavError WithGroup(uint64_t token, const std::string& diskId, bool exclusive,
                      const std::function<TavError(ActiveGroup&)>& fn);

   uint64_t SessionId() const;
   const std::string& GroupId() const { return _group->GroupId(); }
   RequestLock& Lock() { return _lock; }

private:
   void DeactivateLocked();
   TavError StoreSessionId(uint64_t id);

   std::shared_ptr<ActiveGroup> _group;
   const std::string _sessionIdFile;
   RequestLock _lock;
   mutable std::mutex _m; // guards the fields below for readers outside the request lock
   uint64_t _sessionId;
   uint64_t _token = 0;
   bool _active = false;
};

} // namespace TavServer
