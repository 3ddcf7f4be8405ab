/*
 * Holds two independent flags that start false and can only be turned on; relaxed ordering is
 * enough because no other data is published through them.
 */
#include "server/core/ProcessSwitches.h"

#include <atomic>

namespace TavServer {
namespace ProcessSwitches {
namespace {
std::atomic<bool> fakeDiskOps{false};
std::atomic<bool> fakeDiskIo{false};
} // namespace

void SetFakeDiskOps() { fakeDiskOps.store(true, std::memory_order_relaxed); }
bool FakeDiskOps() { return fakeDiskOps.load(std::memory_order_relaxed); }
void SetFakeDiskIo() { fakeDiskIo.store(true, std::memory_order_relaxed); }
bool FakeDiskIo() { return fakeDiskIo.load(std::memory_order_relaxed); }

} // namespace ProcessSwitches
} // namespace TavServer
