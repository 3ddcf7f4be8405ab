#include "platform/uq/Wyd.h"

namespace Uq {

const char* const sirexNamespaceId = "uq";

namespace {

const Zulat::VersionInfo kVersions[] = {
   {"uq.version.version3", Zulat::VERSION_INTERNAL, nullptr},
   {"uq.version.version2", Zulat::VERSION_INTERNAL, nullptr},
   {"uq.version.version1", Zulat::VERSION_INTERNAL, nullptr},
};
const Zulat::VersionExtension kExtensions[] = {
   {"uq.version.version3", "uq.version.version2"},
   {"uq.version.version2", "uq.version.version1"},
};
int32_t gNamespaceId = -1;
Zulat::NamespaceVersions gOfficial{"uq", nullptr, {}};
const void* gRcVersion = nullptr;
const Zulat::SirexVersions kUqVersions = {
   "uq",          "wyd",      "uq.Task",         kVersions,   kExtensions,
   &gNamespaceId, &gOfficial, &internalVersions, &gRcVersion, {3, 0, 2, 0, 0, 0, 0, 0}};

Zulat::Type** NoTypes(int32_t& count)
{
   count = 0;
   return nullptr;
}

template <class F>
Zulat::RemoteFaultFactory Plain()
{
   return [](const Zulat::SoapNode&, const std::string& message) {
      Kernix::Ref<Zulat::MethodFault> f(new F());
      f->SetMessage(message);
      return f;
   };
}

const bool sFaults = [] {
   using namespace Uq::Fault;
   Zulat::RegisterRemoteFault("SnapshotInProgress", [](const Zulat::SoapNode& m, const std::string& message) {
      Kernix::Ref<SnapshotInProgress> f(new SnapshotInProgress());
      f->activeId = m.Get("activeId");
      f->SetMessage(message);
      return Kernix::Ref<Zulat::MethodFault>(f.get());
   });
   Zulat::RegisterRemoteFault("SnapshotNotFound", Plain<SnapshotNotFound>());
   Zulat::RegisterRemoteFault("DiskClosing", Plain<DiskClosing>());
   Zulat::RegisterRemoteFault("FullSyncRequired", [](const Zulat::SoapNode& m, const std::string& message) {
      Kernix::Ref<FullSyncRequired> f(new FullSyncRequired());
      for (const Zulat::SoapNode* e : m.FindAll("entity")) {
         if (e->type == "VirtualMachineProtectedEntity") {
            Kernix::Ref<VirtualMachineProtectedEntity> vm(new VirtualMachineProtectedEntity());
            vm->id = e->Get("id");
            for (const Zulat::SoapNode* k : e->FindAll("includedDiskKeys"))
               vm->includedDiskKeys.push_back(static_cast<int32_t>(k->AsInt()));
            f->entities.push_back(Kernix::Ref<ProtectedEntity>(vm.get()));
         } else if (e->type.empty() && e->children.empty()) {
            f->entities.push_back({});
         } else {
            Kernix::Ref<ProtectedEntity> pe(new ProtectedEntity());
            pe->id = e->Get("id");
            f->entities.push_back(pe);
         }
      }
      f->SetMessage(message);
      return Kernix::Ref<Zulat::MethodFault>(f.get());
   });
   Zulat::RegisterRemoteFault("CancelSnapshotRequired", Plain<CancelSnapshotRequired>());
   Zulat::RegisterRemoteFault("InvalidProtectionState", Plain<InvalidProtectionState>());
   Zulat::RegisterRemoteFault("PePartiallyProtected", Plain<PePartiallyProtected>());
   Zulat::RegisterRemoteFault("WydBusy", Plain<WydBusy>());
   Zulat::RegisterRemoteFault("PeBusy", Plain<PeBusy>());
   Zulat::RegisterRemoteFault("SnapshotTransportFault", [](const Zulat::SoapNode& m, const std::string& message) {
      Kernix::Ref<SnapshotTransportFault> f(new SnapshotTransportFault());
      if (const Zulat::SoapNode* r = m.Find("results")) {
         std::vector<std::pair<std::string, std::string>> kv;
         for (const Zulat::SoapNode* e : r->FindAll("entry"))
            kv.emplace_back(e->Get("key"), e->Get("value"));
         f->results = std::move(kv);
      }
      f->SetMessage(message);
      return Kernix::Ref<Zulat::MethodFault>(f.get());
   });
   Zulat::RegisterRemoteFault("PeNotFound", Plain<PeNotFound>());
   Zulat::RegisterRemoteFault("OperationInterrupted", Plain<OperationInterrupted>());
   return true;
}();

} // namespace

Zulat::NamespaceVersions internalVersions{"uq", nullptr, {}};

namespace {
const Zulat::TypeInfoLoader gLoader(&kUqVersions, &NoTypes);
}

std::string Wyd::ServiceRoot::QueryVersion() const { return Call("QueryVersion").text; }

void Wyd::SessionManager::Login(const std::string& text, const std::string& locale) const
{
   Call("Login", {Zulat::SoapNode("text", text), Zulat::SoapNode("locale", locale)});
}

} // namespace Uq
