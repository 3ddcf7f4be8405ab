// CancelPromoteImageLro: undoes the promotion of a group's promoted instance:
// its promoted disks are deleted, each disk instance's promotion state is
// reset and the instance's promoted and pinned flags are cleared. On success
// the result's value is the label of the instance it demoted (a text; empty
// when the group had no promoted instance). A promotion that did not end is
// finished or undone first (PromotionSettle.h), so that the one it finished
// is the one cancelled and no second instance is ever promoted beside it.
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
   // forPromotion: the group's running promotion asks it, before it names
   // its own disks.
   CancelPromoteImageLro(const Tav_UUID& groupId, bool forPromotion, DoneCallback done);

   // The label a finished cancellation demoted, "" for none or a failure.
   static std::string DemotedLabel(const LroResult& result);

protected:
   ~CancelPromoteImageLro() override = default;
   void DoAsyncWork() override;

private:
   TavError Cancel(std::string& label);

   const Tav_UUID _groupId;
   const bool _forPromotion;
};

} // namespace TavServer
