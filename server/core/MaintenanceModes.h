// MaintenanceModes: the one-shot modes that run once the storage layers are
// up and then end the process (the datastore IO self test, the remote
// storage test, the mapping-owner and group-owner updates).
//
// The first mode the command line set runs; its runner is registered by the
// subsystem that owns the work. A mode asked for whose runner is not part of
// this build fails with exit code 33 and says so, rather than starting the
// server as if no mode had been asked for.
//
// Threads: runners are registered before main runs; Run is called once, by
// the main thread.
#pragma once

#include "server/core/CommandLine.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

#include <functional>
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

// Runs the first mode the settings ask for and returns the exit code, or
// nullopt when no mode was asked for.
std::optional<int> Run(const CommandLineSettings& settings);

} // namespace MaintenanceModes
} // namespace TavServer
