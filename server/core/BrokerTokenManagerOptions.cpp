#include "server/core/BrokerTokenManagerOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::BrokerTokenManagerOptions {

TavFaultPoint errorsBrokerTokenBadSignature;
TavFaultPoint errorsBrokerTokenUnknownBroker;
TavFaultPoint errorsBrokerTokenExpired;
TavFaultPoint errorsBrokerTokenTooNew;
TavFaultPoint errorsBrokerTokenCertSync;
TavFaultPoint errorsBrokerTokenUnknownGroup;
TavFaultPoint errorsBrokerTokenUnknownError;

} // namespace TavServer::BrokerTokenManagerOptions

namespace {

using namespace TavServer::BrokerTokenManagerOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&errorsBrokerTokenBadSignature, "errors.brokerTokenBadSignature", 100000, "Force a token with bad signature."),
   Fault(&errorsBrokerTokenUnknownBroker, "errors.brokerTokenUnknownBroker", 100000,
         "Force a token with unknown broker."),
   Fault(&errorsBrokerTokenExpired, "errors.brokerTokenExpired", 100000, "Force a token to be expired."),
   Fault(&errorsBrokerTokenTooNew, "errors.brokerTokenTooNew", 100000, "Force a token to be too new."),
   Fault(&errorsBrokerTokenCertSync, "errors.brokerTokenCertSync", 100000, "Force a token to an incorrect cert."),
   Fault(&errorsBrokerTokenUnknownGroup, "errors.brokerTokenUnknownGroup", 100000,
         "Force a token with an unknown group."),
   Fault(&errorsBrokerTokenUnknownError, "errors.brokerTokenUnknownError", 100000,
         "Force a token with an unknown error."),
};

const bool sRegistered = Register(kTable);

} // namespace
