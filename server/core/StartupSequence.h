// StartupSequence: the order in which tavd starts, as one table.
//
// Each row of the table is one start-up step with the exit code that ends the
// process when the step fails. The rows are fixed here, in order; the work of
// a row is registered by the subsystem that owns it, from its own folder,
// with a StartupStepRegistration object:
//
//   static TavServer::StartupStepRegistration sDbEngine(
//       TavServer::StartupStep::DbEngine, [](TavServer::StartupContext& ctx) {
//          return DbEngine::Initialize().IsError() ? StepOutcome::Fail() : StepOutcome::Continue();
//       });
//
// so a lower layer never names a higher one, and the order stays in one place.
// A row whose subsystem has registered nothing is passed over. A row may
// carry several actions (two subsystems starting at the same point); they run
// in the order of their `part` numbers.
//
// The same mechanism orders the two stop paths: the signal thread's orderly
// stop (StopStep) and the main thread's path after the run loop returns
// (MainShutdownStep).
//
// Threads: registrations happen before main runs (static initialisers) or in
// tests before Run; Run is called by one thread. The table is not changed
// while it runs.
#pragma once

#include "platform/kernix/Config.h"
#include "server/core/CommandLine.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace TavServer {

// Start-up steps, in order. The numbers are the step numbers the operators'
// documentation and the exit-code table refer to.
enum class StartupStep : int {
   ExitHandler = 1,
   ProcessSetup = 2,
   TerminateHandler = 3,
   LibcFatalStderr = 4,
   FatalSignalHandlers = 5,
   KernelInterfaces = 6,
   StaticTypes = 7,
   AppInfo = 8,
   LibraryLogging = 9,
   AppConfig = 10,
   InitApp = 11,
   Loggers = 12,
   ResourceLimits = 13,
   SignalThread = 14,
   AdapterServerAndStress = 15,
   LoadOptions = 16,
   PlatformLibraries = 17,
   MallocThreshold = 18,
   IoTrackers = 19,
   DbEngine = 20,
   FirewallAndProxy = 21,
   GroupDbLayer = 22,
   WorkQueues = 23,
   Crc32 = 24,
   RecoveryAndStats = 25,
   IoServicePool = 26,
   Decompressor = 27,
   SnapshotSemaphore = 28,
   StatSvc = 29,
   KernelEventListener = 30,
   MirrorControlNode = 31,
   TaskManager = 32,
   ReplicationManager = 33,
   Ssl = 34,
   DictLock = 35,
   BrokerTokens = 36,
   StartupCallContext = 37,
   SessionAndServerManagers = 38,
   TransportService = 39,
   StorageMap = 40,
   PersistentCleanups = 41,
   BackupMode = 42,
   ReplicaState = 43,
   MaintenanceModes = 44,
   // The source-side manager's groups activate as soon as they exist: the
   // local host (with its data-protection daemon connection) and the
   // transport provider they activate through come first.
   LocalHost = 45,
   TransportProvider = 46,
   SourceManager = 47,
   PortChecks = 48,
   NetworkListeners = 49,
   StartupComplete = 50,
   RunLoop = 51,
};

// The orderly stop on the signal thread, after the stop flag and the wait for
// start-up.
enum class StopStep : int {
   UnregisterTransport = 3,
   StatsAndIoServices = 4,
   LongRunningOperations = 5,
   StorageManager = 6,
   PlatformLibraries = 7,
};

// The main thread's shutdown path, when the run loop returns.
enum class MainShutdownStep : int {
   Announce = 1,
   RootObjects = 2,
   Managers = 3,
   StorageInfrastructure = 4,
   Application = 5,
   LoggerChild = 6,
};

// What a step tells the sequence.
class StepOutcome {
public:
   static StepOutcome Continue() { return StepOutcome(std::nullopt, false); }
   // Ends start-up with the row's exit code.
   static StepOutcome Fail() { return StepOutcome(std::nullopt, true); }
   // Ends the process with this code (maintenance modes, dump, a step whose
   // failure has several codes).
   static StepOutcome Exit(int code) { return StepOutcome(code, true); }

   bool Ends() const { return _ends; }
   std::optional<int> Code() const { return _code; }

private:
   StepOutcome(std::optional<int> code, bool ends)
      : _code(code),
        _ends(ends)
   {}
   std::optional<int> _code;
   bool _ends;
};

// What steps share: the command-line settings and the scoped objects a step
// opens for later steps (the start-up call context lives from step 37 to the
// end of step 43).
struct StartupContext {
   int argc = 0;
   char** argv = nullptr;
   CommandLineSettings settings;
   Kernix::Ref<Kernix::Service::Config> appConfig; // made at step 10, handed to the application at 11
   std::FILE* out = stdout;
   std::FILE* err = stderr;
   std::map<std::string, std::shared_ptr<void>> scopes;
};

using StepAction = std::function<StepOutcome(StartupContext&)>;

struct StepRow {
   int id;
   const char* name;
   std::optional<int> failureCode; // none: the step cannot fail the process
};

// One ordered table of rows with the actions registered for them.
class StepSequence {
public:
   explicit StepSequence(std::vector<StepRow> rows);
   StepSequence(const StepSequence&) = delete;
   StepSequence& operator=(const StepSequence&) = delete;

   // Adds an action to the row `id`. Actions of one row run by ascending part,
   // then in the order added.
   // REQUIRES: id names a row of the table.
   void Register(int id, StepAction action, int part = 0);

   // Runs the rows in order. Returns the exit code when a step ends the
   // process (a failing step without a code of its own ends with the row's
   // code, or 1 when the row has none); nullopt when every row went on.
   std::optional<int> Run(StartupContext& ctx) const;
   // As Run, but checks interrupted() before each row and returns
   // kInterrupted without running the row when it is true.
   static constexpr int kInterrupted = -1;
   std::optional<int> Run(StartupContext& ctx, const std::function<bool()>& interrupted) const;

   const std::vector<StepRow>& Rows() const { return _rows; }
   bool HasAction(int id) const;

private:
   struct Action {
      int part;
      int seq;
      StepAction run;
   };
   std::vector<StepRow> _rows;
   std::map<int, std::vector<Action>> _actions;
   int _seq = 0;
};

// The process-wide tables (created on first use, never destroyed).
StepSequence& StartupSequence();
StepSequence& StopSequence();
StepSequence& MainShutdownSequence();

// Registration objects for static initialisers.
struct StartupStepRegistration {
   StartupStepRegistration(StartupStep step, StepAction action, int part = 0);
};
struct StopStepRegistration {
   StopStepRegistration(StopStep step, std::function<void()> action, int part = 0);
};
struct MainShutdownStepRegistration {
   MainShutdownStepRegistration(MainShutdownStep step, std::function<void()> action, int part = 0);
};

} // namespace TavServer
