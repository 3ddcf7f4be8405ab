// Whether a promotion holds a group's instances in place. A promoted
// instance's disks, and those a promotion named before it could mark its
// instance, sit beside the chain they were copied from and may hold the only
// copy of a test run's or a failed-over machine's writes: an operation that
// moves or flattens the chain refuses while there is one.
#pragma once

#include <string>

#include "server/db/DistDb.h"
#include "shared/TavError.h"

namespace TavServer::PromotionHold {

// The label of the group's first instance that is promoted or has a disk a
// promotion named; empty when there is none.
TavError HeldInstance(DistDb& db, const Tav_UUID& groupId, std::string& label);

} // namespace TavServer::PromotionHold
