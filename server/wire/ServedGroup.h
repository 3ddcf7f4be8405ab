// ServedGroup: the least of a replication group's managed object that the
// wire server needs to serve the group, and the registry of the groups
// served by this process.
//
// INTERIM: the group managed objects are not built yet. A ServedGroup is
// made for every group whose mapping row the host's datastores hold and
// that is unowned or owned by this server: its database is loaded (taken
// over and verified), and the group's objects are created as the group
// object's factory does: the session handler with the group's stored
// session id, the storage handler, in-memory statistics, and the group's
// state given them. What the group object would publish is logged; instance
// retention is not applied (no instance counts as prunable), a partial-
// instance prune removes only aborted instances that hold no disk instance
// and no file, independent retention policies are not recognised, and the
// group is never required to use a secure connection (it only takes the
// reference on the TLS listener that such a group takes).
//
// Groups are loaded at start-up (before the listeners open) and, for a
// group created later, on the first session set-up that names it.
//
// Threads: every method may be called from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/storage/GroupState.h"
#include "server/storage/GroupStorageHandler.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/GroupErrorReporter.h"
#include "server/wire/GroupObjectServices.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class ServedGroup : public Kernix::ObjectImpl,
                    public GroupInternalInterface,
                    public GroupObjectServices,
                    public GroupErrorReporter {
public:
   ServedGroup(const ServedGroup&) = delete;
   ServedGroup& operator=(const ServedGroup&) = delete;

   // Loads every group of the datastores under the volumes root that is
   // unowned or owned by this server; a group that fails to load is logged
   // and passed over. Returns the number of groups served afterwards.
   static size_t LoadAll();
   // The session handler of a served group; a group not served yet is
   // looked for in the datastores' mapping databases and loaded. Null when
   // the group is not found or cannot be loaded here (logged).
   static Kernix::Ref<GroupClientHandler> FindHandler(const Tav_UUID& groupId);
   // The group is no longer served: its session is cleared (53 from then
   // on) and its state released.
   static void Remove(const Tav_UUID& groupId);

   const Kernix::Ref<GroupClientHandler>& Handler() const { return _handler; }

   // GroupInternalInterface
   void NotifySirexState() override;
   uint32_t GetRpo() const override { return _rpo; }
   std::optional<bool> GetAutoPin() const override { return _autoPin; }
   bool IsIndependent() const override { return false; }
   bool HasImmutableInstances() override { return false; }
   std::string GetImmutableCookie() override { return std::string(); }
   std::optional<Timestamp> GetLatestInstanceTime() override;
   uint32_t GetUnclaimedInstanceCount() override { return 0; }
   void MarkSyncPrune() override { _syncPrune = true; }
   void ClearSyncPrune() override { _syncPrune = false; }
   TavError FlattenInstanceHierarchy() override;

   // GroupObjectServices
   void UpdateSirexState() override;
   void NotifyWipeAllInstances() override;
   void NotifyInstanceComplete(const DbKey& instance) override;
   TavError LookupInstances(std::vector<DbGroupInstance>& out) override;
   TavError PruneCheck(const std::vector<DbGroupInstance>& instances, uint32_t& completed, uint32_t& stale) override;
   TavError PruneInstances() override;
   TavError RefreshInstances(bool prune) override;
   void RefreshRpoViolation(bool) override {}

protected:
   ~ServedGroup() override;

   // GroupErrorReporter
   void OnErrorChanged() override;
   void OnSessionReset() override;

private:
   ServedGroup(const Tav_UUID& groupId, const DbGroupInfo& row);
   // Loads the group's database from the datastore's mapping and serves it.
   static TavError Load(const Tav_UUID& groupId, const std::string& datastore, const std::string& serviceId,
                        Kernix::Ref<ServedGroup>& out);

   const Tav_UUID _groupId;
   const uint32_t _rpo;
   const bool _autoPin;
   // The listener kind the group uses (TLS when it requires encryption),
   // referenced in the firewall and proxy controls for the group's life.
   const bool _secure;
   std::atomic<bool> _syncPrune{false};
   Kernix::Ref<GroupState> _state;
   Kernix::Ref<GroupClientHandler> _handler;
   std::atomic<uint32_t> _lastState{~uint32_t{0}};
};

} // namespace TavServer
