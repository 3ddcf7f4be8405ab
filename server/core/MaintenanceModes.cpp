#include "server/core/MaintenanceModes.h"

#include "server/core/CoreLog.h"
#include "server/core/StartupSequence.h"

#include <mutex>

namespace TavServer {
namespace MaintenanceModes {
namespace {

using OwnerUpdate = std::function<TavError(const Tav_UUID&, const std::string&)>;

struct Runners {
   std::mutex lock;
   std::function<int(const std::string&)> datastoreIoTest;
   std::function<void(const std::string&)> remoteStorageTest;
   OwnerUpdate updateMappingOwner;
   OwnerUpdate updateGroupOwner;
   std::multimap<int, std::function<void()>> endWaits;
};

Runners& R()
{
   static Runners* r = new Runners();
   return *r;
}

int NotBuilt(const char* mode)
{
   CoreLog::Panic(std::string(mode) + " is not available in this build of tavd.");
   return ExitCode::Maintenance;
}

int OwnerUpdateMode(const CommandLineSettings& s, const char* opName, const OwnerUpdate& runner)
{
   const auto& v = s.maintenanceValues;
   std::string group = v.size() > 0 ? v[0] : "";
   std::string owner = v.size() > 1 ? v[1] : "";
   CoreLog::Info(std::string("RunSingleOp: ") + opName + " '" + group + "' - '" + owner + "'");
   TavError err;
   if (v.size() < 2) {
      err = TavError::New().Comment("Expected two values (group id, owner), got %1", v.size());
   } else {
      Tav_UUID gid;
      err = StringToGroupID(group, gid);
      if (err.IsSuccess()) {
         if (!runner) {
            return NotBuilt(opName);
         }
         err = runner(gid, owner);
         err.Comment(std::string("While performing ") + opName);
      }
   }
   if (err.IsError()) {
      err.Ignored(nullptr, CoreLog::kInfo);
      return ExitCode::Maintenance;
   }
   return ExitCode::Ok;
}

} // namespace

void SetDatastoreIoTest(std::function<int(const std::string&)> runner)
{
   std::lock_guard<std::mutex> guard(R().lock);
   R().datastoreIoTest = std::move(runner);
}

void SetRemoteStorageTest(std::function<void(const std::string&)> runner)
{
   std::lock_guard<std::mutex> guard(R().lock);
   R().remoteStorageTest = std::move(runner);
}

void SetUpdateMappingOwner(OwnerUpdate runner)
{
   std::lock_guard<std::mutex> guard(R().lock);
   R().updateMappingOwner = std::move(runner);
}

void SetUpdateGroupOwner(OwnerUpdate runner)
{
   std::lock_guard<std::mutex> guard(R().lock);
   R().updateGroupOwner = std::move(runner);
}

void AddEndWait(int order, std::function<void()> wait)
{
   std::lock_guard<std::mutex> guard(R().lock);
   R().endWaits.emplace(order, std::move(wait));
}

namespace {

std::optional<int> RunMode(const CommandLineSettings& s, const Runners& copy)
{
   if (s.testDsControl) {
      CoreLog::Warning("TEST: DatastoreIoControl");
      if (!copy.datastoreIoTest) {
         return NotBuilt("The datastore IO self test");
      }
      return copy.datastoreIoTest(s.testDsControlDisks.value_or(""));
   }
   if (s.testStorage) {
      CoreLog::Warning("TEST: remote storage testing");
      if (!copy.remoteStorageTest) {
         return NotBuilt("The remote storage test");
      }
      copy.remoteStorageTest(s.testStorageConfig);
      return ExitCode::Ok;
   }
   if (s.updateMappingOwner) {
      return OwnerUpdateMode(s, "updateMappingOwner", copy.updateMappingOwner);
   }
   if (s.updateGroupOwner) {
      return OwnerUpdateMode(s, "updateGroupOwner", copy.updateGroupOwner);
   }
   return std::nullopt;
}

} // namespace

std::optional<int> Run(const CommandLineSettings& s)
{
   Runners copy;
   {
      std::lock_guard<std::mutex> guard(R().lock);
      copy.datastoreIoTest = R().datastoreIoTest;
      copy.remoteStorageTest = R().remoteStorageTest;
      copy.updateMappingOwner = R().updateMappingOwner;
      copy.updateGroupOwner = R().updateGroupOwner;
      copy.endWaits = R().endWaits;
   }
   std::optional<int> code = RunMode(s, copy);
   if (code) {
      for (const auto& [order, wait] : copy.endWaits) {
         wait();
      }
   }
   return code;
}

namespace {
const StartupStepRegistration sMaintenance(StartupStep::MaintenanceModes, [](StartupContext& ctx) {
   if (auto code = Run(ctx.settings)) {
      return StepOutcome::Exit(*code);
   }
   return StepOutcome::Continue();
});
} // namespace

} // namespace MaintenanceModes
} // namespace TavServer
