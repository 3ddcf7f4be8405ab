// Copies between datastores and the tickets of the network file copy
// protocol, and the host's inventory look-ups, events and property filters.

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/nep/NepIO.h"
#include "platform/olt/Olt.h"
#include "server/host/HostAgentConnection.h"
#include "server/host/HostImpl.h"
#include "server/host/HostImplOptions.h"
#include "server/storage/DatastoreMoIdMap.h"
#include "server/storage/LocalFileCopy.h"
#include "shared/TavLogger.h"

#include <optional>

namespace TavServer {

using Kernix::Service::Logger;
using Zulat::SoapNode;

namespace {

std::string SpecsText(const std::vector<Olt::CopySpec>& specs)
{
   std::string out;
   for (const auto& s : specs)
      out += (out.empty() ? "" : ", ") + s.source.datastorePath + " -> " + s.destination.datastorePath;
   return "[" + out + "]";
}

// Where the copying host connects to write a file on another host: the
// destination host's address, port, ticket (a credential, never logged)
// and the thumbprint of the certificate it must present.
void AddConnection(SoapNode& node, const char* name, const std::optional<Olt::CnxSpec>& cnx)
{
   if (!cnx) {
      return;
   }
   SoapNode& c = node.Add(SoapNode(name));
   c.Add("host", cnx->host);
   c.AddInt("port", cnx->port);
   c.Add("ticket", cnx->auth.ticket);
   c.Add("sslThumbprint", cnx->auth.sslThumbprint);
}

SoapNode SpecNode(const Olt::CopySpec& spec)
{
   SoapNode node("spec");
   node.Add("source", spec.source.datastorePath);
   node.Add("destination", spec.destination.datastorePath);
   node.Add("kind", spec.diskSpec ? "virtualDisk" : "rawFile");
   if (spec.diskSpec) {
      node.Add("diskKind", spec.diskSpec->KindName());
      // A link copied alone is attached to the parent the destination holds.
      const auto* child = dynamic_cast<const Olt::SparseDiskSpec*>(spec.diskSpec.get());
      if (child != nullptr && !child->dstParentPath.empty()) {
         node.Add("parentPath", child->dstParentPath);
      }
   }
   node.AddBool("failFast", spec.options.failFast);
   node.AddBool("overwrite", spec.options.overwrite);
   if (spec.options.deferredZero) {
      node.AddBool("deferredZero", *spec.options.deferredZero);
   }
   AddConnection(node, "sourceCnx", spec.source.cnx);
   AddConnection(node, "destinationCnx", spec.destination.cnx);
   return node;
}

} // namespace

TavError HostImpl::LocalCopy(const std::vector<Olt::CopySpec>& specs, const ProgressCallback& progress)
{
   if (!Olt_IsInitialized()) {
      return TavError::New().Comment("The network file copy library is not set up; refusing a copy of %1 specs",
                                     specs.size());
   }
   Kernix::Service::Log(TavLogger::StorageManagerLog(), Logger::LEVEL_VERBOSE, "Using local disk copy for %1 specs",
                        specs.size());
   return LocalFileCopy::CopyEntries(specs, progress);
}

TavError HostImpl::OltManagerCopy(const Datastores& datastores, const std::vector<Olt::CopySpec>& specs,
                                  const ProgressCallback& progress, HostImpl* destinationHost)
{
   if (specs.empty()) {
      if (progress)
         (void)progress(100);
      return TavError::NONE;
   }
   if ((destinationHost == nullptr || destinationHost == this) && IsLocalHost())
      return LocalCopy(specs, progress);
   // A copy between hosts needs the other host: to a null or the same
   // (remote) host it would follow the wrong host's datastores.
   if (destinationHost == nullptr || destinationHost == this) {
      return TavError::New().SetHostID(_hostId).Comment("Refusing a network file copy from host %1 to %2", _hostId,
                                                        destinationHost ? destinationHost->GetId()
                                                                        : std::string("no host"));
   }
   uint64_t generation = 0;
   Kernix::Ref<RemoteTask> task;
   try {
      {
         Kernix::System::ScopedReadLock lock(*_hostLock);
         CheckNotRemoved();
         generation = _kelpdConnection->GetGeneration();
         std::vector<SoapNode> args;
         for (const auto& spec : specs)
            args.push_back(SpecNode(spec));
         Kernix::Ref<Zulat::MoRef> ref = _kelpdConnection->GetOltManager()->Call("Copy_Task", args).AsRef();
         std::vector<RemoteTask::DatastoreDependency> deps;
         deps.push_back({Kernix::Ref<HostImpl>(this), {datastores.source}});
         deps.push_back({Kernix::Ref<HostImpl>(destinationHost), {datastores.destination}});
         task = StartRemoteTask(ref.get(), std::move(deps), false, progress);
      }
      RemoteTask::Result ignored;
      WaitRemoteTask(task.get(), ignored);
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return ErrorFromHostFault(e, generation).Comment("Failed to start OltManager copy. Specs: %1", SpecsText(specs));
   }
}

TavError HostImpl::GetOltSystemTicket(const Path& path, OltTicket& out)
{
   Kernix::Ref<HostCreds> creds = _creds->GetCreds();
   uint64_t generation = 0;
   try {
      SoapNode ticket;
      std::string connected;
      {
         Kernix::System::ScopedReadLock lock(*_hostLock);
         CheckNotRemoved();
         generation = _kelpdConnection->GetGeneration();
         if (!HostImplOptions::useDatastoreTickets) {
            ticket = _kelpdConnection->GetOltService()->Call("AcquireSystemTicket");
         } else {
            std::string moid;
            DatastoreMoIdMap::Create();
            TavError err = DatastoreMoIdMap::GetInstance()->GetMoId(path.Datastore(), moid);
            if (err)
               return err.Comment("Failed to get moid of datastore '%1'", path.Datastore());
            SoapNode ds("datastore", moid, Orv::Datastore::kTypeName);
            ticket = _kelpdConnection->GetOltService()->Call("AcquireDatastoreTicket", {ds, SoapNode("access", "127")});
         }
         connected = _kelpdConnection->GetConnectedAddress();
      }
      out.host = ticket.Get("host", connected);
      if (out.host.empty())
         out.host = connected;
      if (creds && creds->GetKind() == HostCreds::kLocalTicket)
         out.host = "localhost";
      out.port = static_cast<int32_t>(ticket.GetInt("port", 443));
      out.sessionId = ticket.Get("sessionId");
      out.sslThumbprint = ticket.Get("sslThumbprint");
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      TavError err = ErrorFromHostFault(e, generation).Comment("Failed to get OLT system management ticket.");
      SetLastError(err);
      return err;
   }
}

TavError HostImpl::FindVmByInstanceUuid(const std::string& uuid, Kernix::Ref<Zulat::MoRef>& out)
{
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      SoapNode found = _kelpdConnection->GetSearchIndex()->Call(
         "FindByUuid", {SoapNode("uuid", uuid), SoapNode("vmSearch", "true"), SoapNode("instanceUuid", "true")});
      out = found.text.empty() ? Kernix::Ref<Zulat::MoRef>() : found.AsRef();
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Failed to find vm by instance uuid %1", uuid);
   }
}

TavError HostImpl::GetRootFolder(Kernix::Ref<Zulat::MoRef>& out)
{
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      out = _kelpdConnection->GetRootVmFolder()->GetRef();
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Failed to get root folder");
   }
}

TavError HostImpl::GetVmName(Zulat::MoRef* vm, std::string& out)
{
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      auto stub = Orv::CreateStub<Orv::VirtualMachine>(vm, _kelpdConnection->GetStubAdapter().get());
      out = stub->GetProperty("name").text;
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Failed to get vm name for %1", vm ? vm->GetId() : std::string());
   }
}

TavError HostImpl::PostEvent(const SoapNode& event)
{
   try {
      Kernix::System::ScopedReadLock lock(*_hostLock);
      CheckNotRemoved();
      _kelpdConnection->GetEventManager()->Call("PostEvent", {event});
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_WARNING, "Failed to post event to local host");
      return TavError::New(e).Comment("On posting event to local host");
   }
}

SoapNode HostImpl::NewVmEvent(Zulat::MoRef* vm)
{
   SoapNode event("evt", std::string(), "EventEx");
   event.Add("objectId", vm->GetId());
   event.Add("objectType", vm->GetTypeName());
   std::string name;
   if (GetVmName(vm, name).IsError()) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_WARNING, "Failed to get VM name for ref '%1'",
                           vm->GetTypeName() + ":" + vm->GetId());
      name = "unknownVmName";
   }
   event.Add("objectName", name);
   SoapNode& arg = event.Add(SoapNode("vm", std::string(), "VmEventArgument"));
   arg.Add("name", name);
   arg.AddRef("vm", *vm);
   return event;
}

TavError HostImpl::CreatePropertyCollectorFilter(const Zulat::Core::FilterSpec& spec, bool partialUpdates,
                                                 PropertyCollectorManager::FilterCallback callback,
                                                 std::string& filterId)
{
   try {
      Kernix::Ref<PropertyCollectorManager> manager;
      {
         Kernix::System::ScopedReadLock lock(*_hostLock);
         CheckNotRemoved();
         manager = _kelpdConnection->GetPropertyCollectorManager();
      }
      Kernix::Ref<HostImpl> self(this);
      filterId = manager->CreateFilter(spec, partialUpdates,
                                       [self, callback = std::move(callback)](
                                          const std::string& id, const PropertyCollectorManager::ObjectUpdates& updates,
                                          Zulat::MethodFault* fault) { callback(id, updates, fault); });
      return TavError::NONE;
   } catch (const Kernix::Exception& e) {
      return TavError::New(e).Comment("Failed to create pc filter");
   }
}

void HostImpl::DestroyPropertyCollectorFilter(const std::string& filterId)
{
   try {
      Kernix::Ref<PropertyCollectorManager> manager;
      {
         Kernix::System::ScopedReadLock lock(*_hostLock);
         CheckNotRemoved();
         manager = _kelpdConnection->GetPropertyCollectorManager();
      }
      manager->DestroyFilter(filterId);
   } catch (const Kernix::Exception&) {
      Kernix::Service::Log(TavLogger::HostLog(), Logger::LEVEL_WARNING, "Failed to destroy pc filter '%1'", filterId);
   }
}

} // namespace TavServer
