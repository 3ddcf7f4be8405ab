#include "server/host/DurableHostId.h"

#include <atomic>
#include <cstdio>

#include "platform/kernel/Hsi.h"
#include "platform/kernix/Logger.h"
#include "server/core/StartupSequence.h"
#include "server/db/DbServices.h"
#include "shared/TavError.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// Null until the first successful read; never freed once installed.
std::atomic<const std::string*> gCachedId{nullptr};

// Before the database engine: every owner stamp and lease written from here
// on names this machine.
const StartupStepRegistration sDurableHostId(
   StartupStep::DbEngine,
   [](StartupContext&) {
      DbServices::Hooks hooks = DbServices::Get();
      hooks.durableHostId = &GetDurableHostId;
      DbServices::Install(hooks);
      (void)GetDurableHostId();
      return StepOutcome::Continue();
   },
   -10);

} // namespace

std::string FormatDurableHostId(const unsigned char b[16])
{
   char text[37];
   std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                 b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return text;
}

std::string GetDurableHostId()
{
   if (const std::string* cached = gCachedId.load(std::memory_order_acquire))
      return *cached;
   unsigned char record[HSI_BIOS_DMI_INFO_SIZE];
   const int32_t status = HSI_Get(HSI_NODE_hardware_bios_dmiInfo, nullptr, 0, record, sizeof record);
   if (status != 0) {
      TavError err = TavError::NewHvk(status).Comment("During HSI Get request on %1",
                                                      std::to_string(HSI_NODE_hardware_bios_dmiInfo));
      Kernix::Service::Log(TavLogger::HostLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "Failed to read durable uuid: %1", err.Summarize());
      return std::string();
   }
   auto* mine = new std::string(FormatDurableHostId(record + HSI_BIOS_DMI_UUID_OFFSET));
   const std::string* expected = nullptr;
   if (gCachedId.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      Kernix::Service::Log(TavLogger::HostLog(), Kernix::Service::Logger::LEVEL_VERBOSE, "Cached durable host ID '%1'",
                           *mine);
      return *mine;
   }
   delete mine;
   return *expected;
}

void ResetDurableHostIdForTest() { gCachedId.store(nullptr); }

} // namespace TavServer
