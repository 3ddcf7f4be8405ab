// Fault-injection points of BrokerTokenManager, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

namespace TavServer::BrokerTokenManagerOptions {

extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenBadSignature;  // errors.brokerTokenBadSignature
extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenUnknownBroker; // errors.brokerTokenUnknownBroker
extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenExpired;       // errors.brokerTokenExpired
extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenTooNew;        // errors.brokerTokenTooNew
extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenCertSync;      // errors.brokerTokenCertSync
extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenUnknownGroup;  // errors.brokerTokenUnknownGroup
extern Kernix::Ref<Kernix::StressOption> errorsBrokerTokenUnknownError;  // errors.brokerTokenUnknownError

} // namespace TavServer::BrokerTokenManagerOptions
