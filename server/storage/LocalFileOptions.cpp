#include "server/storage/LocalFileOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::LocalFileOptions {

Kernix::Ref<Kernix::StressOption> errorsFailNepIOs;

} // namespace TavServer::LocalFileOptions

namespace {

using namespace TavServer::LocalFileOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   errorsFailNepIOs = stress->NewOption("errors.failNepIOs", 0, 100000, 0, 0, "Fail IO operations to config file.");
   return true;
}();

} // namespace
