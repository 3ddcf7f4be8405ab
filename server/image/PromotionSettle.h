// PromotionSettle: what an image promotion that did not end left behind (an
// instance that is not marked promoted, whose disk instances name promoted
// disks) is finished or undone from what is really there. Once the test
// image no longer holds the test run's writes (its row is gone or marked
// for removal, or one of its disks is gone), the promoted disks are the one
// copy of them: the instance is marked promoted. Before that they are a
// second copy: they are undone, so that the promotion can be asked again.
//
// The group's load, each refresh of its instances, a new promotion (before
// it names its own disks) and a cancellation of the promoted instance
// settle the group.
//
// Threads: runs on the caller's thread and blocks on the database and the
// storage. Settle holds the group's promotion lock; the caller holds no
// lock of the group taken after the GroupState's own.
#pragma once

#include <mutex>
#include <set>

#include "platform/kernix/Object.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmt.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class GroupState;

namespace PromotionSettle {

// Held while what an unfinished promotion left is settled, and by a
// promotion while it takes the group's promote slot: a running promotion's
// disks are settled by no one else. Taken after the GroupState's lock; its
// holder takes no lock of the group.
std::mutex& PromotionLock(const Tav_UUID& groupId);

// The keys of the group's instances one of whose disk instances names a
// promoted disk, promoted or not.
TavError NamedInstances(DistDb& db, const Tav_UUID& groupId, std::set<int64_t>& keys);

// Whether the instance's test image still holds its test run's writes: its
// row is there, as a test image that no deletion marked for removal, and
// each of its disks is on the datastore (a deletion marks the row before it
// lets a disk go).
TavError TestImageIntact(DistDb& db, const GroupInstanceInfo& info, bool& intact);

// Finishes or undoes the group's unfinished promotions. insidePromotion:
// the caller is the group's running promotion, which settles those before
// it names its own disks; anyone else settles nothing while a promotion
// runs. At most one instance is ever promoted: while the group has a
// promoted instance, an unfinished promotion past its test image is left
// as it is (its disks stay named, and so pinned). unmarked, when given, is
// set when the error is that of marking an instance past its test image
// promoted: nothing is undone then, and the instance stays pinned.
TavError Settle(const Kernix::Ref<GroupState>& state, bool insidePromotion, bool* unmarked = nullptr);

} // namespace PromotionSettle

} // namespace TavServer
