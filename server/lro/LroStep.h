// LroStep: what the steps of a long-running operation's state machine share
// (shared/StateExecutor.h): a step that succeeded reports the operation's
// progress (TavLro::SetProgress) and chooses the state the machine runs
// next, and returns success so that the machine moves on.
#pragma once

#include <cstdint>

#include "server/lro/TavLro.h"
#include "shared/StateExecutor.h"
#include "shared/TavError.h"

namespace TavServer {

inline TavError MoveOn(TavLro* op, StateExecutor* ex, uint32_t progress, int next)
{
   op->SetProgress(progress);
   ex->TransitionTo(next);
   return TavError::NONE;
}

} // namespace TavServer
