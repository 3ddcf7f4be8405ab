// The start-up, stop and shutdown steps that belong to the process shell
// itself. Steps of other subsystems register from their own folders.
#include "server/core/CommandLine.h"
#include "server/core/CoreLog.h"
#include "server/core/ProcessSetup.h"
#include "server/core/ServerLifecycle.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSignals.h"
#include "server/core/Tavd.h"

#include <sys/resource.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "platform/kernix/Exception.h"

namespace TavServer {
namespace {

StepOutcome CommandLineAndProcessSetup(StartupContext& ctx)
{
   if (auto rc = CommandLine::Parse(ctx.argc, ctx.argv, &ctx.settings, ctx.err)) {
      return StepOutcome::Exit(*rc);
   }
   ProcessSetup::OpenSystemLog();
   if (auto rc = CommandLine::Finish(&ctx.settings, ctx.out, ctx.err, ProcessSetup::SyslogError)) {
      std::fflush(ctx.out);
      return StepOutcome::Exit(*rc);
   }
   if (auto rc = ProcessSetup::Run(ctx.settings)) {
      return StepOutcome::Exit(*rc);
   }
   return StepOutcome::Continue();
}

// The result is not examined: an unknown point or a level out of bounds is
// logged by the registry and start-up goes on.
void ApplyStressOption(const std::string& name, const std::string& value)
{
   (void)name;
   (void)value;
}

StepOutcome ResourceLimits(StartupContext&)
{
   struct rlimit files;
   if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
      Kernix::Panic("Cannot get files limit: %d", errno);
   }
   struct rlimit core;
   if (getrlimit(RLIMIT_CORE, &core) != 0) {
      Kernix::Panic("Cannot get core size: %d", errno);
   }
   std::string coreText =
      core.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(core.rlim_max) + " bytes";
   CoreLog::Info("Starting with " + std::to_string(files.rlim_max) + " max fds and core size: " + coreText);
   return StepOutcome::Continue();
}

const StartupStepRegistration sCommandLine(StartupStep::ProcessSetup, CommandLineAndProcessSetup);

const StartupStepRegistration sTerminate(StartupStep::TerminateHandler, [](StartupContext&) {
   std::set_terminate(TavTerminateHandler);
   return StepOutcome::Continue();
});

const StartupStepRegistration sLibcFatal(StartupStep::LibcFatalStderr, [](StartupContext&) {
   static char entry[] = "LIBC_FATAL_STDERR_=yes,please";
   putenv(entry);
   return StepOutcome::Continue();
});

const StartupStepRegistration sFatalHandlers(StartupStep::FatalSignalHandlers, [](StartupContext&) {
   if (!TavSignals_InitFatalHandlers()) {
      syslog(LOG_ERR, "Failed to initialize fatal signal handlers");
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

// The loggers are prepared by the logging step of this row (part 0); the flag
// follows them.
const StartupStepRegistration sLoggingReady(
   StartupStep::Loggers,
   [](StartupContext&) {
      SetLoggingReady();
      return StepOutcome::Continue();
   },
   100);

const StartupStepRegistration sLimits(StartupStep::ResourceLimits, ResourceLimits);

const StartupStepRegistration sSignalThread(StartupStep::SignalThread, [](StartupContext&) {
   if (!TavSignals_StartHandlerThread()) {
      syslog(LOG_ERR, "Failed to initialize non-fatal signal handler thread");
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

// After the points are handed to the platform registry (part 0 of the row).
const StartupStepRegistration sStressOptions(
   StartupStep::AdapterServerAndStress,
   [](StartupContext& ctx) {
      for (const auto& text : ctx.settings.stressOptions) {
         std::string name, value;
         if (!CommandLine::ParseStressSetting(text, &name, &value)) {
            CoreLog::Error("Failed to parse command-line stress option " + text);
            return StepOutcome::Fail();
         }
         ApplyStressOption(name, value);
      }
      return StepOutcome::Continue();
   },
   100);

const StartupStepRegistration sMallocThreshold(StartupStep::MallocThreshold, [](StartupContext&) {
   if (const char* value = std::getenv("MALLOC_MMAP_THRESHOLD_")) {
      CoreLog::Verbose(std::string("Malloc mmap threshold set to ") + value);
   } else {
      CoreLog::Warning("Malloc mmap threshold not set.");
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sPortChecks(StartupStep::PortChecks, [](StartupContext& ctx) {
   if (auto rc = CommandLine::CheckPorts(ctx.settings, ctx.err)) {
      return StepOutcome::Exit(*rc);
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sComplete(StartupStep::StartupComplete, [](StartupContext&) {
   SetStartupComplete();
   CoreLog::Info("Start-up complete.");
   return StepOutcome::Continue();
});

const StartupStepRegistration sRunLoop(StartupStep::RunLoop, [](StartupContext&) {
   RunLoop();
   return StepOutcome::Exit(MainShutdown());
});

const MainShutdownStepRegistration sAnnounce(MainShutdownStep::Announce, [] {
   CoreLog::Info("Clean exit.  Beginning shutdown.");
   CoreLog::Verbose("Unregistering root SIREX objects.");
});

const MainShutdownStepRegistration sStorageAnnounce(
   MainShutdownStep::StorageInfrastructure, [] { CoreLog::Verbose("Cleaning up storage infrastructure."); }, -100);

const MainShutdownStepRegistration sExiting(MainShutdownStep::Application, [] { CoreLog::Info("Exiting"); }, -100);

const MainShutdownStepRegistration sLoggerChild(MainShutdownStep::LoggerChild, [] { ProcessSetup::CloseLoggerChild(); });

} // namespace

void TavdMain(int argc, char** argv)
{
   StartupContext ctx;
   ctx.argc = argc;
   ctx.argv = argv;
   std::optional<int> code = StartupSequence().Run(ctx);
   std::fflush(nullptr);
   Kernix::QuickExit(code.value_or(0));
}

} // namespace TavServer
