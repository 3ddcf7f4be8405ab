/*
 * Defines the fault-injection points and enters them in the option table during static
 * initialisation, so no other code has to call a setup function. The table refers to the points by
 * address, and each row ties one point to its option name.
 */
#include "server/transport/FullSyncDiskWorkflowOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavTransport::FullSyncDiskWorkflowOptions {

TavFaultPoint errorsFailOnceUqReadCompletion;
TavFaultPoint errorsFailOnceUqGetExtentsCompletion;
TavFaultPoint errorsFailOnceUqRetireCompletion;
TavFaultPoint errorsFailOnceWireUpdate;

} // namespace TavTransport::FullSyncDiskWorkflowOptions

namespace {

using namespace TavTransport::FullSyncDiskWorkflowOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsFailOnceUqReadCompletion, "errors.failOnceUqReadCompletion", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_ReadSnapshotExtents completion path"),
   Fault(&errorsFailOnceUqGetExtentsCompletion, "errors.failOnceUqGetExtentsCompletion", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_GetSnapshotExtents completion path"),
   Fault(&errorsFailOnceUqRetireCompletion, "errors.failOnceUqRetireCompletion", 0, 100, 0, 10,
         "Synthesize an error on the UqTransport_RetireSnapshotExtents completion path"),
   Fault(&errorsFailOnceWireUpdate, "errors.failOnceWireUpdate", 0, 100, 0, 10,
         "Synthesize an error on the SendUpdate completion path"),
};

// The constant exists so that its initialiser runs Register at load time. It must stay below
// kTable, because objects in one source file are initialised in order of definition.
const bool sRegistered = Register(kTable);

} // namespace
