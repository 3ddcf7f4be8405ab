#include "server/storage/ConfigFileOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::ConfigFileOptions {

Kernix::Ref<Kernix::StressOption> errorsFileCompleteDbUpdate;

} // namespace TavServer::ConfigFileOptions

namespace {

using namespace TavServer::ConfigFileOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   errorsFileCompleteDbUpdate =
      stress->NewOption("errors.fileCompleteDbUpdate", 0, 1000000, 0, 0, "Inject an error on db.MarkFileComplete");
   return true;
}();

} // namespace
