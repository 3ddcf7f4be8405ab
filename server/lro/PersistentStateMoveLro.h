// PersistentStateMoveLro: moves a group's database file ("groupdb.db")
// into another directory and switches the group's mapping (the datastores'
// mapping databases and the process-wide mapping cache) so that the group
// is found at its new place.
//
// The database move is either committed or cancelled before the operation
// ends. Once the source mapping has been removed, every failure puts the
// group's mapping back at the source, in the mapping database and in the
// cache, so a failed move never leaves the group unreachable.
//
// Synchronous, not cancellable; the group move runs it on its own thread
// under the group state's exclusive lock.
#pragma once

#include "server/lro/TavLro.h"
#include "shared/Path.h"

namespace TavServer {

class GroupState;

class PersistentStateMoveLro : public TavLro {
public:
   static Kernix::Ref<PersistentStateMoveLro> Create(const Kernix::Ref<GroupState>& group, const Path& destDir);
   std::string GetClassName() const override { return "PersistentStateMoveLro"; }

protected:
   PersistentStateMoveLro(const Kernix::Ref<GroupState>& group, const Path& destDir);
   ~PersistentStateMoveLro() override = default;
   void DoWork() override;

private:
   const Kernix::Ref<GroupState> _group;
   const Path _destDir;
};

} // namespace TavServer
