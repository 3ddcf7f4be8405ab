#include "server/storage/LocalFileOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::LocalFileOptions {

TavFaultPoint errorsFailNepIOs;

} // namespace TavServer::LocalFileOptions

namespace {

using namespace TavServer::LocalFileOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsFailNepIOs, "errors.failNepIOs", 100000, "Fail IO operations to config file."),
};

const bool sRegistered = Register(kTable);

} // namespace
