// GroupState: the process-wide registry of the groups this server serves,
// each with its group client handler.
//
// INTERIM population: the group objects that register their groups are not
// built yet, so LoadFromVolumes registers every group found as
// "<datastore>/tav-groups/<groupId>/disks" under the volumes root, a text
// file with one "<diskId> <sizeBytes>" line per disk; the group's session id
// is kept in "sessionID" beside it.
//
// Threads: every function may be called from any thread; a GroupState
// handed out stays valid while it is referenced, also after Release.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/wire/GroupClientHandler.h"
#include "shared/TavError.h"

namespace TavServer {

class GroupState {
public:
   GroupState(std::string groupId, std::shared_ptr<GroupClientHandler> handler)
      : _groupId(std::move(groupId)), _handler(std::move(handler))
   {
   }
   GroupState(const GroupState&) = delete;
   GroupState& operator=(const GroupState&) = delete;

   const std::string& GroupId() const { return _groupId; }
   const std::shared_ptr<GroupClientHandler>& Handler() const { return _handler; }

   // Registers (replacing an earlier registration of the same id).
   static void Register(std::shared_ptr<GroupState> state);
   // The registered state; null when the group is not registered here.
   static std::shared_ptr<GroupState> Lookup(const std::string& groupId);
   // Unregisters; the handler's session is cleared (error 53 from then on).
   static void Release(const std::string& groupId);

   // See above. Returns the number of groups registered; a group whose
   // description cannot be read is logged and passed over.
   static size_t LoadFromVolumes(const std::string& volumesDir);

private:
   const std::string _groupId;
   const std::shared_ptr<GroupClientHandler> _handler;
};

} // namespace TavServer
