// ProcessSwitches: the process-wide test switches set from the command line
// (--fake-diskops, --fake-diskio) and read by the replica-disk and datastore
// IO layers.
//
// Set once, on the main thread, while the command line is parsed, before any
// IO thread exists; read from any thread afterwards. The reads are relaxed
// atomics, cheap enough for the data path.
#pragma once

namespace TavServer {
namespace ProcessSwitches {

// Replica-disk writes, unmaps, checksums and allocated-block queries complete
// without reaching storage.
void SetFakeDiskOps();
bool FakeDiskOps();

// Datastore IO completes without reaching storage.
void SetFakeDiskIo();
bool FakeDiskIo();

} // namespace ProcessSwitches
} // namespace TavServer
