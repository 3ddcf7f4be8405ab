// The asynchronous combine: consolidating the top links of an open disk
// chain into the chain, or copying a disk into a target disk, inside the
// kernel through the storage mirror driver, instead of copying through user
// space.
//
// A combine makes the driver's device node for the disk, installs the
// mirror driver on the open chain, starts the copy, answers the driver's
// requests for allocation bitmaps region by region (reporting progress and
// asking the caller's progress function whether to go on), learns of the end
// through kernel events ("/tavd/HvkEvent", HvkEventListener.h), checks the
// final progress, tidies up and calls the completion.
//
// Contract:
//  - Both calls return at once. The completion is called exactly once, later,
//    on a work-queue or thread-pool thread, never on the calling thread.
//  - On success of a combine the chain's upper links are merged into the
//    link at position (linkCount - 1) and removed; the chain handle then
//    refers to the merged link. A copy changes only the target.
//  - On failure (any error, or the progress function answering false, which
//    gives error 101 "Task canceled by user.") nothing the combine made is
//    left: no device node, no installed mirror, no copy-on-write node. Data
//    already copied into the lower link stays; the upper links still hold
//    everything, so the chain reads as before.
//  - The chain handle stays the caller's: it is not closed here, and it must
//    stay open until the completion has run.
//  - REQUIRES: AsyncCombineRegistry::OpenControlNode succeeded (otherwise the
//    completion gets an error), and the kernel event listener is running.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/parvlib/ParvLib.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

// The platform feature switch (platform/kernel/FeatureSwitch.h) under which
// a combine asks the driver for bitmaps in chunks of the disk's own size
// (its information word at byte 204, in bytes) rather than in sectors. A
// size of less than one sector leaves the chunk one sector.
inline constexpr const char* kDiskChunkSizeFeature = "qmirror.diskChunkSize";

// Gets the percentage done; returns false to cancel.
using AsyncCombineProgressFn = std::function<bool(int32_t& percent)>;
using AsyncCombineCompletion = std::function<void(const TavError&)>;

// Consolidates the top links of the chain opened at chainPath (linkCount
// links, counted from the top) into its link at linkCount - 1.
void StartAsyncCombine(const Path& chainPath, ParvLibHandle chain, uint32_t linkCount, AsyncCombineProgressFn progress,
                       AsyncCombineCompletion done);

// Copies the data the source disk's own link holds into the target disk,
// which the combine opens itself: a child of the source, or of one of the
// source's parents (a sibling). Writes made through sourceHandle during the
// copy reach the target too.
void StartAsyncCopy(const Path& source, ParvLibHandle sourceHandle, const Path& target, AsyncCombineProgressFn progress,
                    AsyncCombineCompletion done);

} // namespace TavServer
