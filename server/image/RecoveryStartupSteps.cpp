// The recovery files' rows of the server's start-up sequence.

#include "server/core/StartupSequence.h"
#include "server/image/TavDict.h"

namespace {

using namespace TavServer;

// The one lock of the dictionary library, before any group is loaded or
// recorded.
const StartupStepRegistration sDictLock(StartupStep::DictLock, [](StartupContext&) {
   TavDict::InitLock();
   return StepOutcome::Continue();
});

} // namespace
