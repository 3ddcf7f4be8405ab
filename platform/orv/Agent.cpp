#include "platform/orv/Agent.h"

#include "platform/orv/Fault.h"
#include "platform/orv/FileFault.h"

namespace Orv {

namespace {

template <class F>
Zulat::RemoteFaultFactory Plain()
{
   return [](const Zulat::SoapNode&, const std::string& message) {
      Kernix::Ref<Zulat::MethodFault> f(new F());
      f->SetMessage(message);
      return f;
   };
}

template <class F>
Zulat::RemoteFaultFactory File()
{
   return [](const Zulat::SoapNode& m, const std::string& message) {
      Kernix::Ref<F> f(new F());
      if (m.Find("file"))
         f->file = m.Get("file");
      f->SetMessage(message);
      return Kernix::Ref<Zulat::MethodFault>(f.get());
   };
}

template <class F>
Zulat::RemoteFaultFactory Datastore()
{
   return [](const Zulat::SoapNode& m, const std::string& message) {
      Kernix::Ref<F> f(new F());
      if (m.Find("name"))
         f->name = m.Get("name");
      f->SetMessage(message);
      return Kernix::Ref<Zulat::MethodFault>(f.get());
   };
}

const bool sFaults = [] {
   using namespace Orv::Fault;
   Zulat::RegisterRemoteFault("NotAuthenticated", Plain<NotAuthenticated>());
   Zulat::RegisterRemoteFault("InvalidLogin", Plain<InvalidLogin>());
   Zulat::RegisterRemoteFault("InvalidState", Plain<InvalidState>());
   Zulat::RegisterRemoteFault("NotFound", Plain<NotFound>());
   Zulat::RegisterRemoteFault("FileFault", File<FileFault>());
   Zulat::RegisterRemoteFault("FileNotFound", File<FileNotFound>());
   Zulat::RegisterRemoteFault("IncorrectFileType", File<IncorrectFileType>());
   Zulat::RegisterRemoteFault("FileLocked", File<FileLocked>());
   Zulat::RegisterRemoteFault("NoDiskSpace", File<NoDiskSpace>());
   Zulat::RegisterRemoteFault("FileNotWritable", File<FileNotWritable>());
   Zulat::RegisterRemoteFault("FileAlreadyExists", File<FileAlreadyExists>());
   Zulat::RegisterRemoteFault("FileTooLarge", File<FileTooLarge>());
   Zulat::RegisterRemoteFault("CannotAccessFile", File<CannotAccessFile>());
   Zulat::RegisterRemoteFault("NetworkCopyFault", File<NetworkCopyFault>());
   Zulat::RegisterRemoteFault("InvalidDatastore", Datastore<InvalidDatastore>());
   Zulat::RegisterRemoteFault("InvalidDatastoreState", Datastore<InvalidDatastoreState>());
   return true;
}();

UserSession SessionFrom(const Zulat::SoapNode& n) { return {n.Get("key"), n.Get("userName")}; }

Zulat::SoapNode SpecNode(const NamedPipeServiceSpec& spec)
{
   Zulat::SoapNode n("spec", "", "NamedPipeServiceSpec");
   n.Add("serverNamespace", spec.serverNamespace);
   n.Add("accessMode", spec.accessMode);
   n.Add("pipeName", spec.pipeName);
   return n;
}

} // namespace

RemoteObject::RemoteObject(Zulat::MoRef* ref, Zulat::StubAdapter* adapter)
   : _ref(ref),
     _adapter(dynamic_cast<Zulat::Soap::RemoteStubAdapter*>(adapter))
{
   if (!ref)
      throw Kernix::InvalidArgumentException("ref");
   if (!_adapter)
      throw Kernix::InvalidArgumentException("The stub adapter does not reach an outside agent");
}

Zulat::SoapNode RemoteObject::Call(const std::string& method, const std::vector<Zulat::SoapNode>& args) const
{
   return _adapter->Call(*_ref, method, args);
}

Zulat::SoapNode RemoteObject::GetProperty(const std::string& path) const
{
   return Call("RetrieveProperty", {Zulat::SoapNode("name", path)});
}

void CheckStubType(const Zulat::MoRef* ref, const char* typeName, const std::type_info& stubType)
{
   if (!ref)
      throw Kernix::InvalidArgumentException("ref");
   if (ref->GetTypeName() != typeName) {
      throw Kernix::TypeMismatchException("Type mismatch: expected " + Kernix::Demangle(stubType.name()) + " (" +
                                          typeName + "), got " + ref->GetTypeName());
   }
}

ServiceContent ServiceRoot::RetrieveContent() const
{
   Zulat::SoapNode n = Call("RetrieveServiceContent");
   ServiceContent c;
   c.sessionManager = n.GetRef("sessionManager");
   c.propertyCollector = n.GetRef("propertyCollector");
   c.rootFolder = n.GetRef("rootFolder");
   c.virtualDiskManager = n.GetRef("virtualDiskManager");
   c.fileManager = n.GetRef("fileManager");
   c.taskManager = n.GetRef("taskManager");
   c.searchIndex = n.GetRef("searchIndex");
   c.eventManager = n.GetRef("eventManager");
   return c;
}

InternalServiceContent ServiceRoot::RetrieveInternalContent() const
{
   Zulat::SoapNode n = Call("RetrieveInternalContent");
   return {n.GetRef("proxyService"), n.GetRef("oltService")};
}

std::string ServiceRoot::CurrentTime() const { return Call("CurrentTime").text; }

UserSession SessionManager::LoginBySSLThumbprint(const std::string& locale) const
{
   return SessionFrom(Call("LoginBySSLThumbprint", {Zulat::SoapNode("locale", locale)}));
}

UserSession SessionManager::Login(const std::string& userName, const std::string& password,
                                  const std::string& locale) const
{
   return SessionFrom(Call("Login", {Zulat::SoapNode("userName", userName), Zulat::SoapNode("password", password),
                                     Zulat::SoapNode("locale", locale)}));
}

LocalTicket SessionManager::AcquireLocalTicket(const std::string& userName) const
{
   Zulat::SoapNode n = Call("AcquireLocalTicket", {Zulat::SoapNode("userName", userName)});
   return {n.Get("userName"), n.Get("passwordFilePath")};
}

std::string Host::QarnSystem::QueryText() const { return Call("QueryText").text; }

std::vector<Host::VirtualNicManager::NetConfig> Host::VirtualNicManager::ParseNetConfigs(const Zulat::SoapNode& value)
{
   std::vector<NetConfig> out;
   for (const Zulat::SoapNode* nc : value.FindAll("NetConfig")) {
      NetConfig c;
      c.nicType = nc->Get("nicType");
      for (const Zulat::SoapNode* s : nc->FindAll("selectedVnic"))
         c.selectedVnic.push_back(s->text);
      for (const Zulat::SoapNode* v : nc->FindAll("candidateVnic")) {
         CandidateVnic cv;
         cv.key = v->Get("key");
         cv.device = v->Get("device");
         cv.ipAddress = v->Get("ipAddress");
         for (const Zulat::SoapNode* a : v->FindAll("ipv6Address"))
            cv.ipv6Addresses.push_back(a->text);
         c.candidateVnic.push_back(std::move(cv));
      }
      out.push_back(std::move(c));
   }
   return out;
}

std::vector<NamedPipeServiceSpec> ProxyService::GetEndpointList() const
{
   std::vector<NamedPipeServiceSpec> out;
   Zulat::SoapNode n = Call("GetEndpointList");
   for (const Zulat::SoapNode* e : n.FindAll("endpoint"))
      out.push_back({e->Get("serverNamespace"), e->Get("accessMode"), e->Get("pipeName")});
   return out;
}

void ProxyService::AddEndpoint(const NamedPipeServiceSpec& spec) const { Call("AddEndpoint", {SpecNode(spec)}); }

void ProxyService::RemoveEndpoint(const NamedPipeServiceSpec& spec) const { Call("RemoveEndpoint", {SpecNode(spec)}); }

std::string OltService::GetServerVersion() const { return Call("GetServerVersion").text; }

Kernix::Ref<TaskInfo> TaskInfo::FromNode(const Zulat::SoapNode& node)
{
   Kernix::Ref<TaskInfo> t(new TaskInfo);
   t->key = node.Get("key");
   t->descriptionId = node.Get("descriptionId");
   t->state = static_cast<int32_t>(node.GetInt("state", queued));
   if (node.Find("progress"))
      t->progress = static_cast<int32_t>(node.GetInt("progress"));
   t->cancelable = node.GetBool("cancelable");
   if (const Zulat::SoapNode* r = node.Find("result"))
      t->result = *r;
   if (const Zulat::SoapNode* e = node.Find("error"))
      t->fault = Zulat::MakeRemoteFault(e->type, *e, e->Get("msg"));
   t->queueTime = node.Get("queueTime");
   return t;
}

Zulat::SoapNode TaskInfo::ToNode(const std::string& name) const
{
   Zulat::SoapNode n(name, "", "TaskInfo");
   n.Add("key", key);
   n.Add("descriptionId", descriptionId);
   n.AddInt("state", state);
   if (progress)
      n.AddInt("progress", *progress);
   n.AddBool("cancelable", cancelable);
   if (result) {
      Zulat::SoapNode r = *result;
      r.name = "result";
      n.Add(std::move(r));
   }
   n.Add("queueTime", queueTime);
   return n;
}

Kernix::Ref<TaskInfo> Task::GetInfo() const { return TaskInfo::FromNode(GetProperty("info")); }

void Task::Cancel() const { Call("CancelTask"); }

} // namespace Orv
