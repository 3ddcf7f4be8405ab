// PromoteDiskLro: keeps what a test run wrote into one disk of a test image
// as the content of the image's instance. A promoted disk is made next to
// the instance's disk file as a child of it, the image disk's data is copied
// into it through the mirror driver, and its name is stored as the disk
// instance's promotedName; images made later from that instance are built on
// it.
//
// Steps (an executor state each): the promoted disk is made over the tip of
// the instance's hierarchy and its name recorded (101), reverted onto the
// instance disk (102), filled from the image disk (103, asynchronous, the
// only step that sees a cancel), then a temporary running point over it is
// moved back onto the tip and combined into it (104, 105) and left to the
// persistent cleanup (106). Any failure runs CleanupPromote, which undoes
// the promotion from whatever point it reached and resets promotedName; its
// own failure is logged, and the operation reports the first error.
//
// Threads: the steps run one at a time on the consolidation work queue; the
// copy's completion is handed to a work item before it touches the executor.
#pragma once

#include <functional>

#include "server/db/DbRecords.h"
#include "server/lro/TavLro.h"
#include "shared/Path.h"
#include "shared/StateExecutor.h"
#include "shared/TavError.h"

namespace TavServer {

struct PromoteDiskParams {
   DbDiskInfo disk;
   DbKey testDiskInstanceKey; // the test instance's disk instance on this disk
   Path imageDisk;            // the test image's disk of this replicated disk
};

class PromoteDiskLro : public TavAsyncLro {
public:
   PromoteDiskLro(const PromoteDiskParams& params, DoneCallback done);

   // Undoes a promotion of the disk, from whatever point it reached; a
   // success also resets the disk instance's promotion state.
   static TavError CleanupPromote(const PromoteDiskParams& params);

protected:
   ~PromoteDiskLro() override;
   void DoAsyncWork() override;
   void OnCompleted() override;

private:
   class Steps;
   friend class Steps;
   friend std::string PromoteDiskStateName(int state);

   TavError CopyDataStep(StateExecutor* ex);

   Kernix::Ref<StateExecutor> _executor;
};

std::string PromoteDiskStateName(int state);

} // namespace TavServer
