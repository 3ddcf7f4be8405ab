// Fault-injection points of BrokerTokenManager, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::BrokerTokenManagerOptions {

extern TavFaultPoint errorsBrokerTokenBadSignature;  // errors.brokerTokenBadSignature
extern TavFaultPoint errorsBrokerTokenUnknownBroker; // errors.brokerTokenUnknownBroker
extern TavFaultPoint errorsBrokerTokenExpired;       // errors.brokerTokenExpired
extern TavFaultPoint errorsBrokerTokenTooNew;        // errors.brokerTokenTooNew
extern TavFaultPoint errorsBrokerTokenCertSync;      // errors.brokerTokenCertSync
extern TavFaultPoint errorsBrokerTokenUnknownGroup;  // errors.brokerTokenUnknownGroup
extern TavFaultPoint errorsBrokerTokenUnknownError;  // errors.brokerTokenUnknownError

} // namespace TavServer::BrokerTokenManagerOptions
