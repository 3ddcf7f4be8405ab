// Fault-injection points of ConfigFile, registered with the fault-injection
// registry while the program loads.
//
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::ConfigFileOptions {

extern TavFaultPoint errorsFileCompleteDbUpdate; // errors.fileCompleteDbUpdate

} // namespace TavServer::ConfigFileOptions
