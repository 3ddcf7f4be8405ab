// The network front end's rows of the start-up and stop tables.
#include "server/core/BrokerTokenManager.h"
#include "server/core/IoMemoryControl.h"
#include "server/core/IoMemoryControlOptions.h"
#include "server/core/IoServicePool.h"
#include "server/core/MainOptions.h"
#include "server/core/NetworkListeners.h"
#include "server/core/StartupSequence.h"
#include "server/core/TavSSL.h"
#include "server/core/TavWorkQueue.h"
#include "shared/TavCompressor.h"

#include <algorithm>
#include <cstdint>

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

// Compressed updates are decoded on the shared workers, up to the largest
// disk IO; the handler continues on the update queue, or on the completion
// queue to answer a failure, never on a worker's stack. The continuation
// sets its own operation id.
const StartupStepRegistration sDecompressor(StartupStep::Decompressor, [](StartupContext&) {
   const uint64_t largest = std::min<uint64_t>(uint64_t{IoMemoryControlOptions::maxIoSizeKB} * 1024, UINT32_MAX);
   TavShared::DecompressorInit(MainOptions::numLocalUncompressInParallel, static_cast<uint32_t>(largest),
                               MainOptions::useInternalFastLZ, [](TavError err, TavShared::Completion done) {
                                  TavWorkQueue::Queue(err ? TavWorkQueue::CompletionWorkQueue
                                                          : TavWorkQueue::UpdateWorkQueue,
                                                      false, [err, done = std::move(done)] { done(err); });
                               });
   return StepOutcome::Continue();
});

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
