/*
 * Defines the fault point that ConfigFileImpl::Write consults before it marks a file complete, and
 * registers its table row as a side effect of initialising sRegistered.
 */
#include "server/storage/ConfigFileOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ConfigFileOptions {

TavFaultPoint errorsFileCompleteDbUpdate;

} // namespace TavServer::ConfigFileOptions

namespace {

using namespace TavServer::ConfigFileOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsFileCompleteDbUpdate, "errors.fileCompleteDbUpdate", "Inject an error on db.MarkFileComplete"),
};

const bool sRegistered = Register(kTable);

} // namespace
