// Options and fault-injection points of InstanceMgmt, registered with the
// option registry and the fault-injection registry while the program loads.
//
// Every variable holds its default until main loads the configuration.
// All options here are boot-scoped: code reads the variables directly, and a
// change takes effect at the next start.
// A point is consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "server/config/TavFaultPoint.h"

namespace TavServer::InstanceMgmtOptions {

extern TavFaultPoint crashPruneOnStart;   // crash.pruneOnStart
extern TavFaultPoint errorsPruneOnMark;   // errors.pruneOnMark
extern TavFaultPoint crashPruneAfterMark; // crash.pruneAfterMark
extern bool removeMPITsBeforeBaseDisks;
extern long minPITsForRansomware;
extern unsigned int groupConsolidateMinStatUpdateSec;

} // namespace TavServer::InstanceMgmtOptions
