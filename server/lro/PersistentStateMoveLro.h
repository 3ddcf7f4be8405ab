// PersistentStateMoveLro: moves a group's database file ("groupdb.db")
// into another directory and switches the group's mapping (the datastores'
// mapping databases and the process-wide mapping cache) so that the group
// is found at its new place.
//
// The database move is either committed or cancelled before the operation
// ends. A failed move never leaves the group unreachable: the destination
// is mapped before the source mapping goes (on one datastore the row is
// replaced in one write), and every failure after that puts the source
// mapping back.
//
// Safe to run again after a crash at any step: a database already mapped
// at the destination is not copied again (the copy and the mapping a cut
// short move left at `fromDir` go instead), and a copy or a mapping row of
// this group left at the destination by a move that never committed is
// removed before the database is copied there. A destination whose mapping
// names another group's database there is refused.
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
   // fromDir: the directory the database moves out of, where a move cut
   // short after its mapping switch can have left a copy (invalid: none).
   static Kernix::Ref<PersistentStateMoveLro> Create(const Kernix::Ref<GroupState>& group, const Path& destDir,
                                                     const Path& fromDir = Path());
   std::string GetClassName() const override { return "PersistentStateMoveLro"; }

protected:
   PersistentStateMoveLro(const Kernix::Ref<GroupState>& group, const Path& destDir, const Path& fromDir);
   ~PersistentStateMoveLro() override = default;
   void DoWork() override;

private:
   const Kernix::Ref<GroupState> _group;
   const Path _destDir;
   const Path _fromDir;
};

} // namespace TavServer
