/*
 * Defines the engine's options with their defaults and registers them as one table during static
 * initialisation, before main runs.
 */
#include "server/storage/DatastoreIoControlOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::DatastoreIoControlOptions {

unsigned int maxAioContexts = 2u;
unsigned int datastoreMaxIo = 64u;
TavFaultPoint errorsIoSubmitAgain;
TavFaultPoint errorsIoGetEvents;

} // namespace TavServer::DatastoreIoControlOptions

namespace {

using namespace TavServer::DatastoreIoControlOptions;
using namespace TavOptionTable;

// Rows hold the addresses of the variables above, so those must keep static lifetime.
const Row kTable[] = {
   Boot(&maxAioContexts, "maxAioContexts", "unsigned", "Maximum number of libaio contexts to use."),
   Boot(&datastoreMaxIo, "datastoreMaxIo", "unsigned", "Maximum number of datastore OIO."),
   Fault(&errorsIoSubmitAgain, "errors.ioSubmitAgain",
         "Act as if the kernel had no resources for a datastore IO submission (EAGAIN)."),
   Fault(&errorsIoGetEvents, "errors.ioGetEvents", "Fail the wait for datastore IO completions with EIO."),
};

// The initialiser exists for its side effect. It must follow kTable, as dynamic initialisation
// within a source file runs in order of definition.
const bool sRegistered = Register("DatastoreIoControl", kTable);

} // namespace
