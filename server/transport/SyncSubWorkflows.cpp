#include "server/transport/SyncSubWorkflows.h"

#include <mutex>
#include <string>

#include "server/transport/DeltaSyncWorkflow.h"
#include "server/transport/FullSyncDiskWorkflow.h"
#include "shared/JoinableItem.h"

namespace TavTransport {

namespace {

std::mutex gLock;
FullSyncDiskFactory gFullSync;
DeltaSyncFactory gDelta;

class NotBuiltWorkflow : public SubWorkflow {
public:
   explicit NotBuiltWorkflow(std::string what)
      : _what(std::move(what))
   {}

   void Run(Completion completion) override
   {
      Kernix::Ref<SyncWorkflow> self(this);
      ScheduleJoinableFunc([self, what = _what, c = std::move(completion)] {
         Kernix::Ref<KvMap> none(new KvMap());
         c(TavError::NewTav(TavErrorCode::NotImplemented).Comment("%1 is not available in this build of tavd", what),
           *none);
      });
   }
   void Cancel(TavError) override {}

private:
   std::string _what;
};

} // namespace

Kernix::Ref<SyncWorkflow> CreateFullSyncDiskWorkflow(const FullSyncDiskParams& params)
{
   {
      std::lock_guard<std::mutex> g(gLock);
      if (gFullSync) {
         return gFullSync(params);
      }
   }
   return CreateFullSyncDiskWorkflowImpl(params);
}

Kernix::Ref<SyncWorkflow> CreateDeltaSyncWorkflow(const DeltaSyncParams& params)
{
   {
      std::lock_guard<std::mutex> g(gLock);
      if (gDelta) {
         return gDelta(params);
      }
   }
   return CreateDeltaSyncWorkflowImpl(params);
}

void SetSubWorkflowFactories(FullSyncDiskFactory fullSync, DeltaSyncFactory delta)
{
   std::lock_guard<std::mutex> g(gLock);
   gFullSync = std::move(fullSync);
   gDelta = std::move(delta);
}

} // namespace TavTransport
