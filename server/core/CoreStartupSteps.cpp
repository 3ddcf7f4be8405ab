// The start-up, stop and shutdown steps that belong to the process shell
// itself. Steps of other subsystems register from their own folders.
#include "server/core/CommandLine.h"
#include "server/core/CoreLog.h"
#include "server/core/ProcessSetup.h"
#include "server/core/ServerLifecycle.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSignals.h"
#include "server/core/Tavd.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "platform/helpers/Sovo32.h"
#include "platform/kernel/Hsi.h"
#include "platform/liberrors/LibErrors.h"
#include "platform/kernix/App.h"
#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/TypeInfoLoader.h"
#include "server/config/TavConfigManager.h"
#include "shared/HostLayout.h"
#include "server/core/IoTracker.h"
#include "server/core/IoTrackersOptions.h"
#include "server/core/OpIdUtil.h"
#include "server/core/TavInitialization.h"
#include "server/core/TavWorkQueue.h"
#include "shared/Path.h"
#include "shared/StressRegisterer.h"
#include "shared/TavError.h"
#include "shared/TavLogger.h"

#include <sys/stat.h>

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

// An unknown point or a level out of bounds does not stop start-up; the
// error is logged so the operator sees the setting had no effect.
void ApplyStressOption(const std::string& name, const std::string& value)
{
   int previous = 0;
   TavError err = SetStressOption(name, value, previous);
   err.Ignored(nullptr, CoreLog::kError);
}

StepOutcome ResourceLimits(StartupContext&)
{
   // Blocks of 128 KiB and more (request bodies, read-ahead buffers, digest
   // and allocation answers) are mapped and unmapped on their own. The C
   // library would otherwise raise that threshold after the first such free
   // and carve later ones from its heaps, which keep the memory of a burst of
   // connections long after they ended.
   mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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

void IgnoreExit(int) {}

const StartupStepRegistration sExitHandler(StartupStep::ExitHandler, [](StartupContext&) {
   Kernix::System::SetExitHandler(IgnoreExit);
   return StepOutcome::Continue();
});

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

const StartupStepRegistration sKernelInterfaces(StartupStep::KernelInterfaces, [](StartupContext&) {
   (void)HvkSyscall_Init(1, 0, 0);
   int32_t status = HSI_CheckSig(HSI_INTERFACE_VERSION);
   if (status != 0) {
      CoreLog::Error(std::string("Failed to initialize hsi, error '") + HVK_ReturnStatusToString(status) + "'");
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sStaticTypes(StartupStep::StaticTypes, [](StartupContext&) {
   Zulat::InitializeStaticTypes();
   return StepOutcome::Continue();
});

const StartupStepRegistration sAppInfo(StartupStep::AppInfo, [](StartupContext&) {
   Kernix::Service::SetAppInfo("tavd", kProductVersion, std::to_string(BuildNumber()));
   return StepOutcome::Continue();
});

const StartupStepRegistration sLibraryLogging(StartupStep::LibraryLogging, [](StartupContext&) {
   TavLogger::InitLorimLibLogging();
   return StepOutcome::Continue();
});

// The volumes root and the configuration store follow the host layout, so a test's server reads
// the store of its own temporary host.
const StartupStepRegistration sAppConfig(StartupStep::AppConfig, [](StartupContext& ctx) {
   if (!TavShared::HostLayout::Root().empty()) {
      Path::SetVolumesRoot(TavShared::HostLayout::VolumesDir() + "/");
   }
   if (!ctx.settings.coreConfig) {
      if (!TavShared::HostLayout::Root().empty()) {
         Kernix::Service::SetConfigStoreDir(TavShared::HostLayout::Resolve("/etc/korvan/configstore"));
      }
      ctx.appConfig = Kernix::Service::CreateConfigStoreConfig("tavd/services/tav");
      return StepOutcome::Continue();
   }
   const std::string& path = *ctx.settings.coreConfig;
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      std::fprintf(ctx.err, "Configuration file '%s' does not exist.\n", path.c_str());
      return StepOutcome::Fail();
   }
   try {
      ctx.appConfig = Kernix::Service::CreateXmlFileConfig(path);
   } catch (const Kernix::Throwable& e) {
      std::fprintf(ctx.err, "Cannot read configuration file '%s': %s\n", path.c_str(), e.what());
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sInitApp(StartupStep::InitApp, [](StartupContext& ctx) {
   Kernix::Service::InitApp(ctx.appConfig.get());
   if (ctx.settings.coreConfig) {
      CoreLog::Info("Using XML config file '" + *ctx.settings.coreConfig + "' for configuration");
   } else {
      CoreLog::Info("Using cfgvault for configuration");
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sLoggers(StartupStep::Loggers, [](StartupContext&) {
   TavLogger::PrepareLibKernixLoggers();
   SetLoggingReady();
   return StepOutcome::Continue();
});

const StartupStepRegistration sLimits(StartupStep::ResourceLimits, ResourceLimits);

const StartupStepRegistration sSignalThread(StartupStep::SignalThread, [](StartupContext&) {
   if (!TavSignals_StartHandlerThread()) {
      syslog(LOG_ERR, "Failed to initialize non-fatal signal handler thread");
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sStressPoints(StartupStep::AdapterServerAndStress, [](StartupContext&) {
   // The runtime's adapter server, through which every managed object is
   // registered and every call validated, exists from here on.
   Zulat::GetAdapterServer();
   GetStressRegisterer()->AddOptionsToKernix();
   return StepOutcome::Continue();
});

// After the points are handed to the platform registry.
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

const StartupStepRegistration sOptions(StartupStep::LoadOptions, [](StartupContext& ctx) {
   TavConfigManager* registry = TavConfigManager::GetInstance();
   registry->Load(Kernix::Service::GetApp()->GetConfig()->GetChild("tavd").get());
   if (ctx.settings.dumpConfig) {
      TavError err = registry->Dump(ctx.settings.dumpConfig->c_str());
      if (err.IsError()) {
         CoreLog::Panic("Failed to dump config options: " + err.Summarize());
         return StepOutcome::Fail();
      }
      return StepOutcome::Exit(ExitCode::Ok);
   }
   registry->LogAll();
   return StepOutcome::Continue();
});

const StartupStepRegistration sIoTrackers(StartupStep::IoTrackers, [](StartupContext&) {
   if (IoTrackersOptions::enableIoTrackers) {
      IoTracker::Enable();
   }
   return StepOutcome::Continue();
});

const StartupStepRegistration sWorkQueues(StartupStep::WorkQueues, [](StartupContext&) {
   TavWorkQueue::CreateAll();
   return StepOutcome::Continue();
});

const StartupStepRegistration sCrc32(StartupStep::Crc32, [](StartupContext&) {
   Sovo32_Init();
   CoreLog::Verbose(std::string("CRC32 instruction is ") +
                    (Sovo32_HasCrc32Instruction() ? "supported" : "NOT supported"));
   return StepOutcome::Continue();
});

// The start-up call context lives from its own row to the end of the
// replica-state row.
const StartupStepRegistration sCallContext(StartupStep::StartupCallContext, [](StartupContext& ctx) {
   ctx.scopes["startup-call-context"] = std::make_shared<PreserveOpId>("tv-init-", "", "");
   return StepOutcome::Continue();
});

const StartupStepRegistration sCallContextEnd(
   StartupStep::ReplicaState,
   [](StartupContext& ctx) {
      ctx.scopes.erase("startup-call-context");
      return StepOutcome::Continue();
   },
   1000);

const StartupStepRegistration sPlatformLibraries(StartupStep::PlatformLibraries, [](StartupContext&) {
   try {
      Kernix::Ref<TavInitialization> init(new TavInitialization());
      Kernix::Service::GetApp()->RegisterObject("tav-initialization", init.get());
   } catch (const InitializationException& e) {
      CoreLog::Error(e.what());
      return StepOutcome::Exit(e.GetCode());
   } catch (const Kernix::Throwable& e) {
      CoreLog::Error(std::string("Failed to initialize TAV server: ") + e.what());
      return StepOutcome::Fail();
   }
   return StepOutcome::Continue();
});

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
   Kernix::Service::GetApp()->Run();
   return StepOutcome::Exit(MainShutdown());
});

// Removing the set-up object drops its last reference, which undoes the
// platform-library set-up in reverse order.
const StopStepRegistration sRemoveInitialization(StopStep::PlatformLibraries, [] {
   if (Kernix::Service::IsAppInitialized()) {
      Kernix::Ref<Kernix::Object> init = Kernix::Service::GetApp()->FindObject("tav-initialization");
      if (init) {
         Kernix::Service::GetApp()->RemoveObject("tav-initialization");
      }
   }
});

const MainShutdownStepRegistration sAnnounce(MainShutdownStep::Announce, [] {
   CoreLog::Info("Clean exit.  Beginning shutdown.");
   CoreLog::Verbose("Unregistering root SIREX objects.");
});

const MainShutdownStepRegistration sStorageAnnounce(
   MainShutdownStep::StorageInfrastructure, [] { CoreLog::Verbose("Cleaning up storage infrastructure."); }, -100);

const MainShutdownStepRegistration sExiting(MainShutdownStep::Application, [] {
   CoreLog::Info("Exiting");
   Kernix::Service::ShutdownApp();
});

const MainShutdownStepRegistration sLoggerChild(MainShutdownStep::LoggerChild,
                                                [] { ProcessSetup::CloseLoggerChild(); });

} // namespace

void TavdMain(int argc, char** argv)
{
   StartupContext ctx;
   ctx.argc = argc;
   ctx.argv = argv;
   // A stop that gave up waiting for start-up tears the services down while
   // this thread would go on starting them; no further step starts once the
   // stop is under way, and the stop ends the process.
   std::optional<int> code = StartupSequence().Run(ctx, StopInProgress);
   SetStartupEnded();
   if (code == StepSequence::kInterrupted) {
      for (;;) {
         pause();
      }
   }
   Kernix::Service::LogManager::sInstance->Flush();
   std::fflush(nullptr);
   Kernix::QuickExit(code.value_or(0));
}

} // namespace TavServer
