// CancelPromoteImageLro: undoes the promotion of a group's promoted instance:
// its promoted disks are deleted, each disk instance's promotion state is
// reset and the instance's promoted and pinned flags are cleared. On success
// the result's value is the label of the instance it demoted (a text; empty
// when the group had no promoted instance).
//
// Threads: runs on the consolidation work queue; it holds the group state's
// write lock while it changes the database and the disk files.
#pragma once

#include "server/lro/TavLro.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class CancelPromoteImageLro : public TavAsyncLro {
public:
   CancelPromoteImageLro(const Tav_UUID& groupId, DoneCallback done);

   // The label a finished cancellation demoted, "" for none or a failure.
   static std::string DemotedLabel(const LroResult& result);

protected:
   ~CancelPromoteImageLro() override = default;
   void DoAsyncWork() override;

private:
   TavError Cancel(std::string& label);

   const Tav_UUID _groupId;
};

} // namespace TavServer
