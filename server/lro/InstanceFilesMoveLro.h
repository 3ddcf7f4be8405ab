// InstanceFilesMoveLro: the directory half of a group move. Copies every
// instance's files from the group's configuration directory into a new
// directory in one copy, then makes that directory the configuration
// directory and hands the old files (and the old recovery file) to
// persistent cleanups.
//
// The destination is recorded as the group's move path before anything is
// copied, and the commit (move path becomes the configuration directory) or
// the clearing of the move path after a failure must succeed, or the process
// ends: the next load resumes the move from the recorded path. The old
// files' cleanups are recorded before the commit and committed in its
// write, so a crash leaves them kept or on their way out, never forgotten.
// After a failure the copies are handed to cleanups; the old files stay.
//
// Synchronous; cancellable only by a cancel requested on itself (not through
// its parent). Holds the group state's shared lock for its whole run, and
// the group's wire traffic (the session's request lock, exclusively, with
// one client counted on its active group) from the listing of its files
// until its outcome is recorded: an active group then takes its
// configuration directory from the group row again, so files of later
// instances, and one still being written, go to the new directory.
#pragma once

#include <functional>

#include "server/lro/TavLro.h"
#include "shared/Path.h"

namespace TavServer {

class GroupState;

class InstanceFilesMoveLro : public TavLro {
public:
   static Kernix::Ref<InstanceFilesMoveLro> Create(const Kernix::Ref<GroupState>& group, const Path& destDir,
                                                   bool allowCrossHostMove);
   std::string GetClassName() const override { return "InstanceFilesMoveLro"; }
   // Called with the failure of the copy before the move clears the move
   // path it recorded, so that the one who runs it can keep the failure
   // first. REQUIRES: the move has not started.
   void OnFailing(std::function<void(const TavError&)> f) { _onFailing = std::move(f); }

protected:
   InstanceFilesMoveLro(const Kernix::Ref<GroupState>& group, const Path& destDir, bool allowCrossHostMove);
   ~InstanceFilesMoveLro() override = default;
   void DoWork() override;

private:
   TavError Move(std::string& heldDatastore);

   const Kernix::Ref<GroupState> _group;
   const Path _destDir;
   const bool _allowCrossHostMove;
   std::function<void(const TavError&)> _onFailing;
};

} // namespace TavServer
