// PromoteImageLro: keeps what a test run wrote into a group's test image as
// the content of the image's instance. Replication of the group is paused,
// an instance promoted earlier is demoted (its promoted disks deleted), every
// disk of the image is promoted by a PromoteDiskLro of its own, the test
// image is reverted, the instance is marked promoted and pinned in the group
// database, and replication is resumed.
//
// Steps (an executor state each): pause (201), cancel the earlier promotion
// (202, asynchronous), promote the disks (203, asynchronous while any runs),
// revert the test image (204), mark the instance (205), then resume (206,
// 207). Any failure goes to kError and on to 207, which resumes replication
// in every outcome and reports the first error. A failed disk promotion
// undoes itself. While the test image is untouched, kError undoes those
// that succeeded (the instance is not promoted then). Once the revert has
// begun (the image's row marked for removal, or gone) the promoted disks
// hold the only copy of the test run's writes: kError keeps them, tries
// the revert and the marking again, and completes with success when both
// are done; otherwise its error says which of them the next load of the
// group finishes. A demotion done before a failure stays done.
//
// Threads: the steps run one at a time on the consolidation work queue; disk
// promotions complete on their own threads and meet under the context's
// mutex, which is never held while they are cancelled. Cancelling the
// operation cancels the disk promotions (its children), whose copies stop.
#pragma once

#include <string>

#include "server/lro/TavLro.h"
#include "shared/StateExecutor.h"

namespace TavServer {

class ReplicaGroupImageImpl;

class PromoteImageLro : public TavAsyncLro {
public:
   PromoteImageLro(ReplicaGroupImageImpl* image, DoneCallback done);

protected:
   ~PromoteImageLro() override;
   void DoAsyncWork() override;
   void OnCompleted() override;

private:
   class Steps;
   friend class Steps;
   friend std::string PromoteImageStateName(int state);

   TavError CancelExistingPromotedImageStep(StateExecutor* ex);
   TavError PromoteDisksStep(StateExecutor* ex);

   const Tav_UUID _groupId;
   Kernix::Ref<StateExecutor> _executor;
};

std::string PromoteImageStateName(int state);

} // namespace TavServer
