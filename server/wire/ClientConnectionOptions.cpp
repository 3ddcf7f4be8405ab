/*
 * Defines the tunable values and fault points of the client connections and enters them in the
 * option table under "Client Connection". The variables are plain namespace-scope objects that
 * other code can read directly; a table row ties the address of one to its option name and
 * description. Registration needs no explicit call, as it happens during static initialization.
 */
#include "server/wire/ClientConnectionOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ClientConnectionOptions {

// Starting values are set here only, since the rows below carry an address but no default; 300
// seconds is five minutes.
long mdvAsyncReadTimeoutSec = 300L;
long mdvWriteTimeoutSec = 120L;
long mdvOpTooLongSec = 10L;
unsigned int maxResponsesToCoalesce = 32u;
// In milliseconds, unlike the time limits above, which are in seconds.
unsigned int flushResponseTimeMs = 5u;
unsigned int minInitialResponseQueue = 64u;
unsigned int minInitialRequestPool = 64u;
TavFaultPoint errorsResponseChecksum;
TavFaultPoint errorsClientWrite;
TavFaultPoint errorsClientRead;
TavFaultPoint errorsFailRequest;
TavFaultPoint delayWireRequestDelayCompletion;
TavFaultPoint errorsClientInitError;
TavFaultPoint errorsBogusRequestHeader;

} // namespace TavServer::ClientConnectionOptions

namespace {

using namespace TavServer::ClientConnectionOptions;
using namespace TavOptionTable;

// The type text is written by hand beside the pointer: "Long" goes with long, "uint32" with
// unsigned int. Change both together.
const Row kTable[] = {
   Boot(&mdvAsyncReadTimeoutSec, "mdvAsyncReadTimeoutSec", "Long",
        "How long to wait reading a asynchronous request socket before giving up."),
   Boot(&mdvWriteTimeoutSec, "mdvWriteTimeoutSec", "Long",
        "How long to wait when writing to a socket before giving up."),
   Boot(&mdvOpTooLongSec, "mdvOpTooLongSec", "Long",
        "Number of seconds considered unusually long for a single request to complete processing."),
   Boot(&maxResponsesToCoalesce, "maxResponsesToCoalesce", "uint32",
        "Minimum number of pending responses to coalesce in a single socket write."),
   Boot(&flushResponseTimeMs, "flushResponseTimeMs", "uint32", "Amount of time to wait for responses to flush."),
   Boot(&minInitialResponseQueue, "minInitialResponseQueue", "uint32",
        "Minimum number of memory chunks allocated for responses."),
   Boot(&minInitialRequestPool, "minInitialRequestPool", "uint32",
        "Minimum number of memory chunks allocated for requests."),
   Fault(&errorsResponseChecksum, "errors.responseChecksum", "Generate an incorrect outgoing response checksum."),
   Fault(&errorsClientWrite, "errors.clientWrite", "Fake a write error on a client connection."),
   Fault(&errorsClientRead, "errors.clientRead", "Fake a async read error on a client connection."),
   Fault(&errorsFailRequest, "errors.failRequest", "Fail a request with a generic error."),
   Fault(&delayWireRequestDelayCompletion, "delay.wireRequestDelayCompletion",
         "Delay before completing a wire request."),
   Fault(&errorsClientInitError, "errors.clientInitError", 1, "Fail client initialization."),
   Fault(&errorsBogusRequestHeader, "errors.bogusRequestHeader", 1, "Simulate bogus wire request header."),
};

// Must stay below the table: initialization within a source file follows definition order, so
// higher up Register could read rows not yet built.
const bool sRegistered = Register("Client Connection", kTable);

} // namespace
