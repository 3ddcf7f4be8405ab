#include "server/transport/FullSyncDiskWorkflowOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavTransport::FullSyncDiskWorkflowOptions {

Kernix::Ref<Kernix::StressOption> errorsFailOnceUqReadCompletion;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqGetExtentsCompletion;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqRetireCompletion;
Kernix::Ref<Kernix::StressOption> errorsFailOnceWireUpdate;

} // namespace TavTransport::FullSyncDiskWorkflowOptions

namespace {

using namespace TavTransport::FullSyncDiskWorkflowOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   errorsFailOnceUqReadCompletion =
      stress->NewOption("errors.failOnceUqReadCompletion", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_ReadSnapshotExtents completion path");
   errorsFailOnceUqGetExtentsCompletion =
      stress->NewOption("errors.failOnceUqGetExtentsCompletion", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_GetSnapshotExtents completion path");
   errorsFailOnceUqRetireCompletion =
      stress->NewOption("errors.failOnceUqRetireCompletion", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_RetireSnapshotExtents completion path");
   errorsFailOnceWireUpdate = stress->NewOption("errors.failOnceWireUpdate", 0, 100, 0, 10,
                                                "Synthesize an error on the SendUpdate completion path");
   return true;
}();

} // namespace
