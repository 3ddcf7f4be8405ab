// MaintenanceModes: the one-shot modes that run once the storage layers are
// up and then end the process (the datastore IO self test, the remote
// storage test, the mapping-owner and group-owner updates).
//
// The first mode the command line set runs; its runner is registered by the
// subsystem that owns the work. A mode asked for whose runner is not part of
// this build fails with exit code 33 and says so, rather than starting the
// server as if no mode had been asked for.
//
// Threads: runners and end waits are registered before main runs; Run is
// called once, by the main thread.
#pragma once

#include "server/core/CommandLine.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace TavServer {
namespace MaintenanceModes {

// The datastore IO self test: given the comma-separated disks, returns the
// process exit code.
void SetDatastoreIoTest(std::function<int(const std::string& disks)> runner);
// The remote storage test: runs the command file to its end.
void SetRemoteStorageTest(std::function<void(const std::string& configFile)> runner);
// The owner updates: (group id, new owner) -> result.
void SetUpdateMappingOwner(std::function<TavError(const Tav_UUID& group, const std::string& owner)> runner);
void SetUpdateGroupOwner(std::function<TavError(const Tav_UUID& group, const std::string& owner)> runner);

// What a mode's end waits for before the process ends: the work that the
// start-up steps before the modes left running on other threads (cleanup
// index work, database transactions), which the end would otherwise cut off
// halfway. Waits run in ascending order, each once, on the main thread; a
// wait is bounded by its owner. Registered by the owners before main runs.
void AddEndWait(int order, std::function<void()> wait);

// Runs the first mode the settings ask for, then the end waits, and returns
// the exit code; nullopt (and no wait) when no mode was asked for.
std::optional<int> Run(const CommandLineSettings& settings);

} // namespace MaintenanceModes
} // namespace TavServer
