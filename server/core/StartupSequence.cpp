/*
 * Runs fixed tables of numbered steps whose work is attached separately by registration objects.
 * Registration files an action under its row's id, and Run later walks the rows in table order,
 * calling each row's actions until one ends the sequence. Start-up and the two stop paths are
 * three instances of the same class. Their registration constructors cast an enum value to the row
 * id, so the enum numbers and the table ids must agree. Nothing here locks, so registration has to
 * be finished before a sequence runs.
 */
#include "server/core/StartupSequence.h"

#include "server/core/CoreLog.h"

#include <algorithm>
#include <cstdlib>

namespace TavServer {

StepSequence::StepSequence(std::vector<StepRow> rows)
   : _rows(std::move(rows))
{}

void StepSequence::Register(int id, StepAction action, int part)
{
   bool known = std::any_of(_rows.begin(), _rows.end(), [id](const StepRow& r) { return r.id == id; });
   if (!known) {
      // A registration for a row that does not exist is a programming error
      // that would otherwise silently drop a start-up step.
      CoreLog::Panic("Start-up step " + std::to_string(id) + " is not in the table");
      std::abort();
   }
   // Reached only for a known id, and the entry gets its action at once, so an id present in the
   // map has at least one action. HasAction relies on this.
   auto& list = _actions[id];
   list.push_back(Action{part, _seq++, std::move(action)});
   // The sequence number settles equal parts. Registering A with part 1, then B and C with part 0,
   // gives the order B, C, A.
   std::stable_sort(list.begin(), list.end(), [](const Action& a, const Action& b) {
      return a.part != b.part ? a.part < b.part : a.seq < b.seq;
   });
}

bool StepSequence::HasAction(int id) const { return _actions.count(id) != 0; }

std::optional<int> StepSequence::Run(StartupContext& ctx) const { return Run(ctx, nullptr); }

std::optional<int> StepSequence::Run(StartupContext& ctx, const std::function<bool()>& interrupted) const
{
   for (const auto& row : _rows) {
      // Asked before rows without actions too, but not between two actions of one row, so a row
      // that has begun runs on until it finishes or ends the sequence.
      if (interrupted && interrupted()) {
         return kInterrupted;
      }
      // Uses find because operator[] would insert an empty entry and cannot be called on a const
      // map.
      auto it = _actions.find(row.id);
      if (it == _actions.end()) {
         continue;
      }
      for (const auto& action : it->second) {
         StepOutcome outcome = action.run(ctx);
         if (outcome.Ends()) {
            // Tests whether a code is present, not whether it is non-zero, so Exit(0) ends the
            // sequence and returns 0.
            if (outcome.Code()) {
               return outcome.Code();
            }
            // Reached for Fail(). In row 5 it returns ExitCode::Signals; in row 3, which has no
            // code, it returns 1.
            return row.failureCode.value_or(1);
         }
      }
   }
   return std::nullopt;
}

// Static initialisers in other source files register here, and their order across files is
// unspecified. Building the table inside the function makes it exist for whichever comes first,
// and never deleting it keeps it usable during process exit.
StepSequence& StartupSequence()
{
   // Position in this list decides the running order; the id only links a row to its actions. A
   // new row therefore needs both the right place here and a matching StartupStep value.
   static StepSequence* table = new StepSequence({
      {1, "exit handler", std::nullopt},
      {2, "command line and process set-up", std::nullopt}, // its codes: 11, 16, 22, 33, 0
      {3, "terminate handler", std::nullopt},
      {4, "C library fatal messages", std::nullopt},
      {5, "fatal signal handlers", ExitCode::Signals},
      {6, "kernel interfaces", ExitCode::Hsi},
      {7, "managed-object static types", std::nullopt},
      {8, "application information", std::nullopt},
      {9, "platform library logging", std::nullopt},
      {10, "application configuration", ExitCode::LibrarySetup},
      {11, "core application", ExitCode::LibrarySetup},
      {12, "loggers", std::nullopt},
      {13, "resource limits", std::nullopt},
      {14, "signal thread", ExitCode::Signals},
      {15, "adapter server and fault-injection points", ExitCode::StressOption},
      {16, "options", ExitCode::Usage},                   // a successful --dumpconfig exits 0
      {17, "platform libraries", ExitCode::LibrarySetup}, // or 12
      {18, "malloc threshold", std::nullopt},
      {19, "slow-call tracking", std::nullopt},
      {20, "database engine", std::nullopt},
      {21, "firewall and proxy control", std::nullopt},
      {22, "group database layer", std::nullopt},
      {23, "work queues", std::nullopt},
      {24, "CRC32", std::nullopt},
      {25, "group recovery and statistics", std::nullopt},
      {26, "IO service pool and IO memory control", std::nullopt},
      {27, "update decompressor", std::nullopt},
      {28, "image snapshot limit", std::nullopt},
      {29, "statistics service", std::nullopt},
      {30, "kernel event listener", ExitCode::KernelEvents},
      {31, "mirror driver control node", ExitCode::MirrorControl},
      {32, "task manager", std::nullopt},
      {33, "replication manager", std::nullopt},
      {34, "SSL", std::nullopt},
      {35, "dictionary lock", std::nullopt},
      {36, "broker tokens", std::nullopt},
      {37, "start-up call context", std::nullopt},
      {38, "session and server managers", std::nullopt},
      {39, "transport service", std::nullopt},
      {40, "storage map and storage manager", ExitCode::StorageMap},
      {41, "persistent cleanups", ExitCode::PersistentCleanups},
      {42, "backup mode", std::nullopt},
      {43, "replica state", ExitCode::ReplicaState},
      {44, "maintenance modes", ExitCode::Maintenance},
      {45, "local host connection", ExitCode::NoLocalHost},
      {46, "transport provider", std::nullopt},
      {47, "source-side manager", std::nullopt},
      {48, "port checks", ExitCode::Ports},           // or 25
      {49, "network listeners", ExitCode::Listeners}, // or 31
      {50, "start-up complete", std::nullopt},
      {51, "run loop", std::nullopt},
   });
   return *table;
}

// The ids start at 3 to match StopStep. Registering 1 or 2 here would panic, as those rows do not
// exist.
StepSequence& StopSequence()
{
   static StepSequence* table = new StepSequence({
      {3, "unregister transport provider", std::nullopt},
      {4, "statistics and IO services", std::nullopt},
      {5, "long-running operations", std::nullopt},
      {6, "storage manager", std::nullopt},
      {7, "platform libraries", std::nullopt},
   });
   return *table;
}

StepSequence& MainShutdownSequence()
{
   static StepSequence* table = new StepSequence({
      {1, "announce", std::nullopt},
      {2, "root managed objects", std::nullopt},
      {3, "managers", std::nullopt},
      {4, "storage infrastructure", std::nullopt},
      {5, "application", std::nullopt},
      {6, "system-logger child", std::nullopt},
   });
   return *table;
}

namespace {
// Adapts a plain callback to the step signature. The result is always Continue, so a stop action
// cannot end its sequence early through an outcome, and later rows still get their turn. An
// exception is not caught here or in Run and would leave the sequence.
StepAction Wrap(std::function<void()> action)
{
   return [action = std::move(action)](StartupContext&) {
      action();
      return StepOutcome::Continue();
   };
}
} // namespace

// The constructor's only effect is the registration. The object holds no state, and destroying it
// does not remove the action.
StartupStepRegistration::StartupStepRegistration(StartupStep step, StepAction action, int part)
{
   StartupSequence().Register(static_cast<int>(step), std::move(action), part);
}

StopStepRegistration::StopStepRegistration(StopStep step, std::function<void()> action, int part)
{
   StopSequence().Register(static_cast<int>(step), Wrap(std::move(action)), part);
}

MainShutdownStepRegistration::MainShutdownStepRegistration(MainShutdownStep step, std::function<void()> action,
                                                           int part)
{
   MainShutdownSequence().Register(static_cast<int>(step), Wrap(std::move(action)), part);
}

} // namespace TavServer
