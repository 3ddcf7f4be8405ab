// Re-attaching a group's image when the group is loaded again: the image's
// row is read back, its disk images and configuration-file description are
// rebuilt without touching the host, and its managed object is made. An
// image whose row is still reapable (its creation or deletion did not
// finish) is reverted instead, so that no half-made image survives a
// restart.
//
// Threads: runs on the loading thread, before the group object is
// published.
#pragma once

#include "server/db/DbRow.h"
#include "server/replica/GroupInstanceDataImpl.h"
#include "server/replica/ReplicaGroupImageImpl.h"
#include "server/storage/GroupState.h"
#include "shared/TavError.h"

namespace TavServer::ImageMgmt {

// The image of instance `key`, null when it has none or when an incomplete
// one was reverted. With an instance the disk images and configuration
// files are rebuilt; without one the image object gets empty lists. On
// success the image holds a reference on its directory's datastore and the
// group's image slot names the instance (a failover image also marks the
// group's session handler).
TavError GetImageInfo(const Kernix::Ref<GroupState>& groupState, const Kernix::Ref<GroupInstanceDataImpl>& instance,
                      const DbKey& key, Kernix::Ref<ReplicaGroupImageImpl>& image);

// Rebuilds a failover image from instance (the image's own when null)
// before a commit: its disk list from the instance's disks as they are now,
// its configuration files rewritten into the image directory and the base
// disks stamped. The image object changes only when every step succeeded;
// configuration files already rewritten stay as written. An image that
// surfaces snapshots keeps its disks.
TavError FixImage(const Kernix::Ref<GroupState>& groupState, const Kernix::Ref<GroupInstanceDataImpl>& instance,
                  ReplicaGroupImageImpl& image);

} // namespace TavServer::ImageMgmt
