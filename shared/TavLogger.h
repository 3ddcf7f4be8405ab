// The named log channels of the system.
//
// Every log line goes to one channel, reached through its accessor
// (TavLogger::MainLog() writes to "Main"). A channel is named by its accessor
// without the trailing "Log". Callers test the channel's level before they
// format a line.
//
// Thread safety: accessors may be called from any thread at any time. Before
// the platform application is initialised an accessor returns the platform's
// default logger and creates nothing, so a later call creates the real
// channel; from then on each accessor returns the same logger for the life
// of the process (concurrent first calls all return the one published
// first), at the cost of one atomic load.
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/Object.h"

namespace Kernix::Service {
class Logger;
}

namespace TavLogger {

// The logger of channel `name`, created on first use after the application
// is initialised and kept in `slot` for the life of the process.
Kernix::Service::Logger* GetLogger(const char* name, Kernix::StaticSingletonRef<Kernix::Service::Logger>& slot);

// Sets the level of the logger `module` to the level named `level`, as the
// platform's log manager understands both names.
void SetLevel(const std::string& module, const std::string& level);
// Appends the names of the loggers created so far, in the platform's order.
void GetModules(std::vector<std::string>& modules);

// Routes the messages of the platform's C libraries into the channels.
// REQUIRES: called once, before the platform application is initialised.
// Ends the process when the C logging library cannot be started.
void InitLorimLibLogging();
// Fills the table of C-library message prefixes with the real channels.
// REQUIRES: called once, right after the application is initialised, before
// other threads log through the C libraries.
void PrepareLibKernixLoggers();

// The hook the C logging library calls for every message; `msg` is the
// library's writable buffer, from which one trailing newline is removed.
void FilterLogFunc(int libLevel, char* msg) noexcept;
// The channel level a C-library level is written at.
int MapLibLevel(int libLevel);

// Quiet tries of a group's repeated work: shared/QuietTry.h.

Kernix::Service::Logger* AgentConnectionLog();
Kernix::Service::Logger* AsioLog();
Kernix::Service::Logger* ChecksumLog();
Kernix::Service::Logger* ConfigManagerLog();
Kernix::Service::Logger* ConsolidateLog();
Kernix::Service::Logger* DbLog();
Kernix::Service::Logger* DeltaLog();
Kernix::Service::Logger* DiagLog();
Kernix::Service::Logger* DiskCopyLog();
Kernix::Service::Logger* ParvLibDescriptorLog();
Kernix::Service::Logger* DiskMoveLog();
Kernix::Service::Logger* UqIpcManagerLog();
Kernix::Service::Logger* UqTransportLog();
Kernix::Service::Logger* WydConnectionLog();
Kernix::Service::Logger* ExternalLog();
Kernix::Service::Logger* FailoverLog();
Kernix::Service::Logger* GrusLibLog();
Kernix::Service::Logger* FirewallLog();
Kernix::Service::Logger* GroupErrLog();
Kernix::Service::Logger* HostLog();
Kernix::Service::Logger* HostAgentConnectionLog();
Kernix::Service::Logger* HostCredsLog();
Kernix::Service::Logger* HostPickerLog();
Kernix::Service::Logger* ImageLog();
Kernix::Service::Logger* IoTrackersLog();
Kernix::Service::Logger* LibsLog();
Kernix::Service::Logger* LocalDiskLog();
Kernix::Service::Logger* MdvCrossFdLog();
Kernix::Service::Logger* MainLog();
Kernix::Service::Logger* MemoryLog();
Kernix::Service::Logger* MiscLog();
Kernix::Service::Logger* PersistentCleanupLog();
Kernix::Service::Logger* PolicyEngineLog();
Kernix::Service::Logger* PropertyCollectorLog();
Kernix::Service::Logger* ProxyLog();
Kernix::Service::Logger* RecoverLog();
Kernix::Service::Logger* RemoteArchiveLog();
Kernix::Service::Logger* RemoteStorageTestLog();
Kernix::Service::Logger* RemoteTaskLog();
Kernix::Service::Logger* ReplicaTaskManagerLog();
Kernix::Service::Logger* SSLLog();
Kernix::Service::Logger* SchedulerLog();
Kernix::Service::Logger* SessionManagerLog();
Kernix::Service::Logger* SetupLog();
Kernix::Service::Logger* SilentLog();
Kernix::Service::Logger* SoapLog();
Kernix::Service::Logger* StateExecutorLog();
Kernix::Service::Logger* StatsLog();
Kernix::Service::Logger* StatsLogLog();
Kernix::Service::Logger* StorageManagerLog();
Kernix::Service::Logger* StorageMapLog();
Kernix::Service::Logger* TestingLog();
Kernix::Service::Logger* TransportLog();
Kernix::Service::Logger* WireProtocolClientLog();
Kernix::Service::Logger* WireProtocolClientTestsLog();

} // namespace TavLogger
