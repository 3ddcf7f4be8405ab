// The network front end's rows of the start-up and stop tables.
#include "server/core/BrokerTokenManager.h"
#include "server/core/IoMemoryControl.h"
#include "server/core/IoServicePool.h"
#include "server/core/NetworkListeners.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSSL.h"

namespace TavServer {
namespace {

const StartupStepRegistration sIoServicePool(StartupStep::IoServicePool, [](StartupContext&) {
   IoServicePool::Create();
   return StepOutcome::Continue();
});

// The IO buffers of the target side; the source side's transport instance
// is made by the source manager when the source side is enabled.
const StartupStepRegistration sIoMemory(
   StartupStep::IoServicePool,
   [](StartupContext&) {
      IoMemoryControl::Init(false);
      return StepOutcome::Continue();
   },
   1);

const StartupStepRegistration sSsl(StartupStep::Ssl, [](StartupContext&) {
   // The cached identity is dropped by the network listeners on SIGHUP and
   // when the host leaves maintenance mode.
   TavSSL::Init();
   return StepOutcome::Continue();
});

const StartupStepRegistration sBrokerTokens(StartupStep::BrokerTokens, [](StartupContext&) {
   BrokerTokenManager::Create();
   return StepOutcome::Continue();
});

const StartupStepRegistration sNetworkListeners(StartupStep::NetworkListeners, [](StartupContext& ctx) {
   int code = NetworkListeners::Start(ctx.settings.plainPorts, ctx.settings.tlsPorts);
   return code == 0 ? StepOutcome::Continue() : StepOutcome::Exit(code);
});

// The listeners go first, so that no connection is accepted onto an IO
// thread that is about to stop.
const StopStepRegistration sStopListeners(
   StopStep::StatsAndIoServices, [] { NetworkListeners::Shutdown(); }, -10);
const StopStepRegistration sStopIoServices(
   StopStep::StatsAndIoServices, [] { IoServicePool::StopInstance(); }, 10);

} // namespace
} // namespace TavServer
