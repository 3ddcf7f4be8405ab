// SyncWorkflow: one unit of source-side sync work that a larger workflow
// starts and may cancel (the delta synchronisation of a group, the full
// synchronisation of one disk, the copy of one configuration file, the delta
// copy of one disk). The parent knows its sub-workflows only through this
// interface and collects their results as a KvMap.
//
// Contract every implementation keeps:
//  - Run(completion) starts the work and returns at once. The completion is
//    called exactly once, with the status (success: TavError::NONE) and the
//    results, on a thread of the implementation's choosing, never inside
//    Run. The implementation keeps itself alive until the completion has
//    run, so a parent may drop its reference right after Run. Run is called
//    once per object.
//  - Cancel(error) asks the work to stop and returns at once; it never calls
//    the completion and never waits. The error becomes the completion's
//    status unless the work already failed with an error of its own. Cancel
//    before Run's work began, during it, after the completion, or twice, is
//    harmless.
//  - Run, Cancel and the completion may run on different threads.
#pragma once

#include <functional>

#include "platform/kernix/Object.h"
#include "server/transport/KvMap.h"
#include "shared/TavError.h"

namespace TavTransport {

class SyncWorkflow : public Kernix::Shared<SyncWorkflow> {
public:
   using Completion = std::function<void(TavError, const KvMap&)>;

   virtual ~SyncWorkflow() = default;
   virtual void Run(Completion completion) = 0;
   virtual void Cancel(TavError error) = 0;
};

// The base every implementation derives from, so that an object holds one
// SyncWorkflow part (and one reference count) however it is reached.
class SubWorkflow : public virtual SyncWorkflow {};

} // namespace TavTransport
