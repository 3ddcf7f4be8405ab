#include "server/core/BrokerTokenManagerOptions.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavServer::BrokerTokenManagerOptions {

Kernix::Ref<Kernix::StressOption> errorsBrokerTokenBadSignature;
Kernix::Ref<Kernix::StressOption> errorsBrokerTokenUnknownBroker;
Kernix::Ref<Kernix::StressOption> errorsBrokerTokenExpired;
Kernix::Ref<Kernix::StressOption> errorsBrokerTokenTooNew;
Kernix::Ref<Kernix::StressOption> errorsBrokerTokenCertSync;
Kernix::Ref<Kernix::StressOption> errorsBrokerTokenUnknownGroup;
Kernix::Ref<Kernix::StressOption> errorsBrokerTokenUnknownError;

} // namespace TavServer::BrokerTokenManagerOptions

namespace {

using namespace TavServer::BrokerTokenManagerOptions;

const bool sRegistered = [] {
   StressRegisterer* stress = GetStressRegisterer();
   errorsBrokerTokenBadSignature =
      stress->NewOption("errors.brokerTokenBadSignature", 0, 100000, 0, 0, "Force a token with bad signature.");
   errorsBrokerTokenUnknownBroker =
      stress->NewOption("errors.brokerTokenUnknownBroker", 0, 100000, 0, 0, "Force a token with unknown broker.");
   errorsBrokerTokenExpired =
      stress->NewOption("errors.brokerTokenExpired", 0, 100000, 0, 0, "Force a token to be expired.");
   errorsBrokerTokenTooNew =
      stress->NewOption("errors.brokerTokenTooNew", 0, 100000, 0, 0, "Force a token to be too new.");
   errorsBrokerTokenCertSync =
      stress->NewOption("errors.brokerTokenCertSync", 0, 100000, 0, 0, "Force a token to an incorrect cert.");
   errorsBrokerTokenUnknownGroup =
      stress->NewOption("errors.brokerTokenUnknownGroup", 0, 100000, 0, 0, "Force a token with an unknown group.");
   errorsBrokerTokenUnknownError =
      stress->NewOption("errors.brokerTokenUnknownError", 0, 100000, 0, 0, "Force a token with an unknown error.");
   return true;
}();

} // namespace
