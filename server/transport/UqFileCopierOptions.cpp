#include "server/transport/UqFileCopierOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavTransport::UqFileCopierOptions {

Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataPathSize;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataPath;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataSize;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataRead;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataSendUpdate1;
Kernix::Ref<Kernix::StressOption> errorsFailOnceUqMetadataSendUpdate2;

} // namespace TavTransport::UqFileCopierOptions

namespace {

using namespace TavTransport::UqFileCopierOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   errorsFailOnceUqMetadataPathSize =
      stress->NewOption("errors.failOnceUqMetadataPathSize", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_GetPeFileMetadataSize (filePath) completion path");
   errorsFailOnceUqMetadataPath =
      stress->NewOption("errors.failOnceUqMetadataPath", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_ReadPeFileMetadata (filePath) completion path");
   errorsFailOnceUqMetadataSize =
      stress->NewOption("errors.failOnceUqMetadataSize", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_GetPeFileMetadataSize (content) completion path");
   errorsFailOnceUqMetadataRead =
      stress->NewOption("errors.failOnceUqMetadataRead", 0, 100, 0, 10,
                        "Synthesize an error on the UqTransport_ReadPeFileMetadata (content) completion path");
   errorsFailOnceUqMetadataSendUpdate1 =
      stress->NewOption("errors.failOnceUqMetadataSendUpdate1", 0, 100, 0, 10,
                        "Synthesize an error on the SendFileUpdate (block 1) completion path");
   errorsFailOnceUqMetadataSendUpdate2 =
      stress->NewOption("errors.failOnceUqMetadataSendUpdate2", 0, 100, 0, 10,
                        "Synthesize an error on the SendFileUpdate (block 2) completion path");
   return true;
}();

} // namespace
