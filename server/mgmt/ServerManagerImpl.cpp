/*
 * Answers management calls on the server by handing each to a process-wide service: the logger,
 * the stress options, the configuration manager or the IO statistics collector. Short requests
 * finish within the call, and an error from below is thrown as a fault. Listing or saving the
 * configuration and cleaning datastores go through StartLro, which starts a background operation
 * and returns a reference to its task. The object's own state is just the clock state; the live
 * instance sits in a slot filled by CreateServerManager and taken out again by
 * DestroyServerManager.
 */
#include "server/mgmt/ServerManagerImpl.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Fault.h"
#include "server/config/TavConfigManager.h"
#include "server/core/IoStatsCollector.h"
#include "server/db/DistDb.h"
#include "server/lro/ForceCleanupLro.h"
#include "server/mgmt/ServerManagerLros.h"
#include "server/mgmt/SessionManagerImpl.h"
#include "server/mgmt/StatSvc.h"
#include "server/storage/MoCallContext.h"
#include "shared/Path.h"
#include "shared/StressRegisterer.h"
#include "shared/TavError.h"
#include "shared/TavLogger.h"
#include "shared/InstanceSlot.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using Operation = Tav::Replica::TaskInfo::Operation;

// Width to which the "name = level" part of a stress option line is filled, so that the
// descriptions line up.
constexpr size_t kStressNameColumn = 40;

[[noreturn]] void NotImplemented()
{
   throw Zulat::Fault::NotImplemented::Exception(new Zulat::Fault::NotImplemented());
}

// Turns an error into the fault the caller sees. The second throw keeps the noreturn promise even
// if ThrowZulatExc came back, so callers need no return after it.
[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   throw Kernix::InvalidStateException("unreachable");
}

// The registry's own refusals mostly carry the code already: set it once, so
// that the fault says it once.
TavError AsInvalidArgument(TavError err)
{
   if (!err.IsTavCode(TavErrorCode::InvalidArgument))
      err.SetCode(TavErrorCode::InvalidArgument);
   return err;
}

// Holds a counted reference to the manager between creation and destruction.
InstanceSlot<ServerManagerImpl> g_instance;

// Shared start of the long-running methods. It describes the call as a task on this object,
// creates that task, starts the work and passes the task's reference back. Failures of the work
// itself reach the caller through the task, since this returns without waiting for it.
template <class Lro>
void StartLro(ServerManagerImpl* self, Kernix::Ref<Lro> lro, const char* methodName, Operation operation,
              Kernix::Ref<Zulat::MoRef>& result)
{
   LroTaskSpec spec;
   spec.taskId = Kernix::StringUtil::GenerateUuid();
   spec.operation = operation;
   spec.object = self->_GetRef();
   // The method is looked up by its wire name, so the string each caller passes has to match a
   // method name in the ServerManager type, not the C++ name: CleanupServiceDirectory passes
   // "cleanupServiceDir".
   spec.method = Zulat::GetMoType<Tav::Replica::ServerManager>()->FindMethod(methodName);
   spec.methodName = methodName;
   // The task is created before the work starts, so an operation that ends at once still has a
   // task to report to.
   Kernix::Ref<LroTask> task = lro->CreateTask(spec);
   lro->RunInBackground();
   // Without a task the caller gets a null reference, though the work has been started.
   result = task ? task->GetTaskRef() : Kernix::Ref<Zulat::MoRef>();
}

// Common path of the boot and run-time setters; runtime tells the configuration manager which of
// the two is meant.
void SetOption(const std::string& key, const std::string& value, bool runtime)
{
   // The limit is inclusive and counts bytes: a value of 128 bytes passes, one of 129 is refused
   // before the configuration manager sees it.
   if (value.size() > ServerManagerImpl::kMaxOptionValueLength)
      Throw(TavError::NewTav(TavErrorCode::InvalidArgument).Comment("value too large for %1", key));
   TavError err = TavConfigManager::GetInstance()->SetOption(key, value, runtime);
   if (err)
      Throw(AsInvalidArgument(err));
}

// Common path of the boot and run-time getters. The configuration manager reports through runtime
// which kind of option the key names.
std::string GetOption(const std::string& key, bool wantRuntime)
{
   std::string value;
   bool runtime = false;
   TavError err = TavConfigManager::GetInstance()->GetOption(key, value, runtime);
   if (err)
      Throw(AsInvalidArgument(err));
   // An option is readable only through the getter of its own kind: asking GetBootOption for a
   // run-time option ends here as an invalid argument, although the key exists.
   if (runtime != wantRuntime)
      Throw(TavError::NewTav(TavErrorCode::InvalidArgument));
   return value;
}

} // namespace

ServerManagerImpl::ServerManagerImpl(const std::string& moId)
   : TavServerManagedObjectImpl(moId, LockRank::LEAF),
     _clock(TavTimeUtil::CreateDefaultTimestampState())
{}

Kernix::Ref<Zulat::MoRef> ServerManagerImpl::_GetRef() const
{
   // Built anew from type name and id on each call, so the reference holds no pointer to this
   // object.
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void ServerManagerImpl::GetLogModules(Kernix::Ref<Zulat::Array<std::string>>& result)
{
   MoCallContext call;
   result = new Zulat::Array<std::string>();
   TavLogger::GetModules(result->values);
}

// Walks the registered options by index until a null marks the end, then sorts the references and
// formats one line each. Level and hit count are read one after the other without a common lock,
// so a line may mix values from slightly different moments.
std::vector<std::string> ServerManagerImpl::StressOptionLines()
{
   std::vector<Kernix::Ref<Kernix::StressOption>> options;
   for (size_t i = 0; Kernix::StressOption* o = Kernix::GetStressOptionByIndex(i); ++i)
      options.emplace_back(o);
   std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) { return a->name.compare(b->name) < 0; });
   std::vector<std::string> lines;
   for (const auto& o : options) {
      std::string line = o->name + " = " + std::to_string(o->level.load());
      // A 12-character "name = level" gets 28 spaces, which puts the description at column 40.
      // From 40 characters on it gets a single space; the size test also keeps the unsigned
      // subtraction from wrapping around.
      line.append(line.size() < kStressNameColumn ? kStressNameColumn - line.size() : 1, ' ');
      line += Kernix::ASPrint("%1  [min=%2 max=%3 default=%4]  [hit %5 times]", o->description, o->minLevel,
                              o->maxLevel, o->defaultLevel, o->hitCount.load());
      lines.push_back(std::move(line));
   }
   return lines;
}

void ServerManagerImpl::GetStressOptions(Kernix::Ref<Zulat::Array<std::string>>& result)
{
   MoCallContext call;
   result = new Zulat::Array<std::string>();
   result->values = StressOptionLines();
}

std::string ServerManagerImpl::GetCurrentTime()
{
   MoCallContext call;
   // The same clock state serves both the reading and the conversion to text, so the correction
   // belongs to the time it is applied to.
   return Timestamp::ToCorrectedString(TavTimeUtil::Now(*_clock), _clock.get());
}

std::string ServerManagerImpl::GetSslCertificate()
{
   MoCallContext call;
   NotImplemented();
}

std::string ServerManagerImpl::GetSslThumbprint()
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::GetMetricsAndEvents(Kernix::Ref<Zulat::Array<std::string>>& result)
{
   // The array is made before the service is looked up, so without a statistics service the caller
   // gets an empty list and not a null one.
   result = new Zulat::Array<std::string>();
   if (Kernix::Ref<StatSvc> svc = StatSvc::Get())
      svc->TakeEvents(*result);
}

void ServerManagerImpl::GetSupportedDatabaseVersions(Kernix::Ref<Tav::Replica::SupportedDatabaseVersions>& result)
{
   result = new Tav::Replica::SupportedDatabaseVersions();
   result->distDbVersion = new Tav::Replica::DistDbVersion();
   // This version follows the database code by itself. The mapping and cleanup versions below (1.1
   // and 2.1) are literals and have to be edited here when those formats change.
   result->distDbVersion->schemaMajorVersion = static_cast<long>(DistDb::NewestVersion());
   result->distDbVersion->schemaMinorVersion = 0;
   result->mappingDbVersion = new Tav::Replica::MappingDbVersion();
   result->mappingDbVersion->schemaMajorVersion = 1;
   result->mappingDbVersion->schemaMinorVersion = 1;
   result->persistentCleanupVersion = new Tav::Replica::PersistentCleanupVersion();
   result->persistentCleanupVersion->schemaMajorVersion = 2;
   result->persistentCleanupVersion->schemaMinorVersion = 1;
}

void ServerManagerImpl::GenerateSupportBundle(Kernix::Ref<Zulat::MoRef>&)
{
   MoCallContext call;
   NotImplemented();
}

Zulat::Binary ServerManagerImpl::SupportBundleChunk(const std::string&, long, long)
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::Shutdown()
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::ChangeLoglevel(const std::string& logModule, const std::string& level)
{
   MoCallContext call;
   TavLogger::SetLevel(logModule, level);
   Kernix::Service::Log(TavLogger::MainLog(), Logger::LEVEL_INFO, "Changed loglevel for %1 to %2", logModule, level);
}

// Returns the level the option had before the change, as decimal text, so that a caller can put it
// back later. A refused change throws with the error's own code and returns no level.
std::string ServerManagerImpl::ChangeStressOption(const std::string& option, const std::string& level)
{
   MoCallContext call;
   int previous = 0;
   TavError err = SetStressOption(option, level, previous);
   if (err)
      Throw(err);
   return std::to_string(previous);
}

void ServerManagerImpl::ResetGroup(const std::string&) { MoCallContext call; }

void ServerManagerImpl::VerifyGroup(const std::string&) { MoCallContext call; }

void ServerManagerImpl::VerifyServer() { MoCallContext call; }

void ServerManagerImpl::EnableSyslog(const std::string&, const std::string&)
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::DisableSyslog()
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::EnableLocalLog(const std::string&)
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::DisableLocalLog()
{
   MoCallContext call;
   NotImplemented();
}

void ServerManagerImpl::SetIoStatsCollection(bool enabled, const Kernix::Optional<std::string>& entity)
{
   MoCallContext call;
   // An entity left out is passed on as an empty string.
   IoStatsCollector::SetEnabled(enabled, entity.GetValueOr(std::string()));
}

// Every datastore a caller names is refused before any path is made of it.
static void RequireDatastoreNames(const Zulat::Array<std::string>* datastoreIds)
{
   // A null list is accepted and means that no datastore was named.
   if (datastoreIds == nullptr)
      return;
   for (const std::string& id : datastoreIds->values) {
      // The first bad name ends the whole call. Since the check runs before the operation is
      // built, one bad name among five means that none of the five is touched.
      if (TavError err = Path::ValidateDatastoreName(id))
         Throw(err.SetPrimitiveArgument("invalidProperty", "datastoreIds")
                  .Comment("Datastore name '%1' is not valid", id));
   }
}

void ServerManagerImpl::ForceCleanup(Zulat::Array<std::string>* datastoreIds, Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   RequireDatastoreNames(datastoreIds);
   // The session user is read here, on the calling thread, because GetSessionUser depends on the
   // current call's activation. The operation carries the resulting string into the background.
   Kernix::Ref<ForceCleanupLro> lro(
      new ForceCleanupLro(Kernix::Ref<Zulat::Array<std::string>>(datastoreIds), GetSessionUser()));
   StartLro(this, lro, "forceCleanup", Operation::forceCleanup, result);
}

void ServerManagerImpl::CleanupServiceDirectory(Zulat::Array<std::string>* datastoreIds, bool force,
                                                Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   RequireDatastoreNames(datastoreIds);
   // As in ForceCleanup, the service id is fixed now, so a later logoff does not change whose
   // directories are cleaned.
   Kernix::Ref<CleanupServiceDirLro> lro(
      new CleanupServiceDirLro(Kernix::Ref<Zulat::Array<std::string>>(datastoreIds), GetSessionUser(), force));
   StartLro(this, lro, "cleanupServiceDir", Operation::cleanupServiceDir, result);
}

void ServerManagerImpl::GetConfigOptions(Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   // The options themselves arrive as the result of the task; result receives just the reference
   // to it.
   StartLro(this, Kernix::Ref<GetConfigOptionsLro>(new GetConfigOptionsLro()), "getConfigOptions",
            Operation::getConfigOptions, result);
}

void ServerManagerImpl::SetBootOption(const std::string& key, const std::string& newValue)
{
   MoCallContext call;
   SetOption(key, newValue, false);
}

std::string ServerManagerImpl::GetBootOption(const std::string& key)
{
   MoCallContext call;
   return GetOption(key, false);
}

void ServerManagerImpl::SetRuntimeOption(const std::string& key, const std::string& newValue)
{
   MoCallContext call;
   SetOption(key, newValue, true);
}

std::string ServerManagerImpl::GetRuntimeOption(const std::string& key)
{
   MoCallContext call;
   return GetOption(key, true);
}

void ServerManagerImpl::SaveConfiguration(Kernix::Ref<Zulat::MoRef>& result)
{
   MoCallContext call;
   StartLro(this, Kernix::Ref<SaveConfigurationLro>(new SaveConfigurationLro()), "saveConfiguration",
            Operation::saveConfiguration, result);
}

void ServerManagerImpl::Log(const std::string&) {}

void CreateServerManager()
{
   Kernix::Ref<ServerManagerImpl> manager(new ServerManagerImpl(ServerManagerImpl::kMoId));
   // The slot takes its reference before the object is registered by raw pointer, so the manager
   // outlives the local reference.
   g_instance.Exchange(manager);
   RegisterServerObject(manager.get());
}

void DestroyServerManager()
{
   Kernix::Ref<ServerManagerImpl> manager = g_instance.Take();
   // Nothing is unregistered when the slot is empty, so destroying without a prior create does no
   // harm. The local reference keeps the object alive until it is unregistered.
   if (manager)
      UnregisterServerObject(manager.get());
}

} // namespace TavServer
