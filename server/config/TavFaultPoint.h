// TavFaultPoint: a fault-injection point as an options file holds it. The
// point is created while the program loads (TavOptionTable::Fault) and
// consulted with Kernix::GetRandomStressOptionHit(point).
#pragma once

#include "platform/kernix/Object.h"

namespace Kernix {
class StressOption;
}

using TavFaultPoint = Kernix::Ref<Kernix::StressOption>;
