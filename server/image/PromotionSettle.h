// PromotionSettle: what an image promotion that did not end left behind (an
// instance that is not marked promoted, whose disk instances name promoted
// disks) is finished or undone from the group's records. The promoted
// disks are complete only once the test image's row says its removal began
// (it is marked for removal, or gone): the promotion reverts the image only
// after every copy ended. From then on they are the one copy of the test
// run's writes: the instance is marked promoted. While the test image is
// intact they are a second copy: they are undone, so that the promotion can
// be asked again. A file that cannot be seen is taken for gone only where
// its datastore can be seen to be there (its folder, or another folder of
// the group on that datastore, is there); otherwise the promotion is left
// as it is and settled at the next refresh or load.
//
// The group's load, each refresh of its instances, a new promotion (before
// it names its own disks) and a cancellation of the promoted instance
// settle the group.
//
// Threads: runs on the caller's thread and blocks on the database and the
// storage. Settle holds the group's promotion lock (GroupState's
// PromotionLock); the caller holds no lock of the group taken after the
// GroupState's own.
#pragma once

#include <set>

#include "platform/kernix/Object.h"
#include "server/db/DistDb.h"
#include "server/image/InstanceMgmt.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

namespace TavServer {

class GroupState;

namespace PromotionSettle {

// The keys of the group's instances one of whose disk instances names a
// promoted disk, promoted or not.
TavError NamedInstances(DistDb& db, const Tav_UUID& groupId, std::set<int64_t>& keys);

// What is known of a file that a row of the group names.
enum class Seen { kThere, kGone, kUnknown };

// kGone only for a file missing (ENOENT) from a folder that is there, or
// from a datastore that holds another of the group's folders (the instance's
// disks' folders, the group's configuration folder): a datastore that is not
// mounted yet shows none of them, and its files are kUnknown.
Seen FileSeen(const Path& file, const GroupInstanceInfo& info);

// What is left of the instance's test image: kThere while it holds its
// test run's writes (its row is there, as a test image that no deletion
// marked for removal, and each of its disks is seen), kGone once its row is
// gone or marked for removal (a deletion marks the row before it lets a
// disk go) or one of its disks is known to be gone, kUnknown when a disk
// cannot be seen on a datastore that cannot be seen either.
TavError TestImageState(DistDb& db, const GroupInstanceInfo& info, Seen& state);

// TestImageState is kThere. A caller past its own copies takes kUnknown for
// gone.
TavError TestImageIntact(DistDb& db, const GroupInstanceInfo& info, bool& intact);

// Finishes or undoes the group's unfinished promotions. insidePromotion:
// the caller is the group's running promotion, which settles those before
// it names its own disks; anyone else settles nothing while a promotion
// runs. At most one instance is ever promoted: while the group has a
// promoted instance, an unfinished promotion past its test image is left
// as it is (its disks stay named, and so pinned).
struct Settled {
   TavError error;
   // The error is that of marking an instance past its test image
   // promoted: nothing is undone then, and the instance stays pinned.
   bool unmarked = false;
};
Settled Settle(const Kernix::Ref<GroupState>& state, bool insidePromotion);

} // namespace PromotionSettle

} // namespace TavServer
