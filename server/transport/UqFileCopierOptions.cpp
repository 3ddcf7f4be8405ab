/*
 * Defines the six fault points and ties each to its option name and help text through one table,
 * which a static initializer hands to the registry, so no caller has to set anything up. A point
 * and its row go together: a point left out of the table is defined but not registered here.
 */
#include "server/transport/UqFileCopierOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavTransport::UqFileCopierOptions {

TavFaultPoint errorsFailOnceUqMetadataPathSize;
TavFaultPoint errorsFailOnceUqMetadataPath;
TavFaultPoint errorsFailOnceUqMetadataSize;
TavFaultPoint errorsFailOnceUqMetadataRead;
TavFaultPoint errorsFailOnceUqMetadataSendUpdate1;
TavFaultPoint errorsFailOnceUqMetadataSendUpdate2;

} // namespace TavTransport::UqFileCopierOptions

namespace {

using namespace TavTransport::UqFileCopierOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsFailOnceUqMetadataPathSize, "errors.failOnceUqMetadataPathSize", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_GetPeFileMetadataSize (filePath) completion path"),
   Fault(&errorsFailOnceUqMetadataPath, "errors.failOnceUqMetadataPath", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_ReadPeFileMetadata (filePath) completion path"),
   Fault(&errorsFailOnceUqMetadataSize, "errors.failOnceUqMetadataSize", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_GetPeFileMetadataSize (content) completion path"),
   Fault(&errorsFailOnceUqMetadataRead, "errors.failOnceUqMetadataRead", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_ReadPeFileMetadata (content) completion path"),
   Fault(&errorsFailOnceUqMetadataSendUpdate1, "errors.failOnceUqMetadataSendUpdate1", 0, 100, 0, 10,
         "Synthesize an error on the SendFileUpdate (block 1) completion path"),
   Fault(&errorsFailOnceUqMetadataSendUpdate2, "errors.failOnceUqMetadataSendUpdate2", 0, 100, 0, 10,
         "Synthesize an error on the SendFileUpdate (block 2) completion path"),
};

// The constant exists for its initializer, which runs Register during static initialization. It
// stays below the points and the table because dynamic initialization within one translation unit
// follows the order of definition.
const bool sRegistered = Register(kTable);

} // namespace
