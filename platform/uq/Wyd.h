// The data-protection daemon's managed objects and faults (the platform's
// data-protection namespace, Uq), as far as the replication server calls
// them over the daemon's SOAP service.
//
// Contract the system relies on:
//  - The stubs are Orv::RemoteObject stubs (platform/orv/Agent.h) with the
//    daemon's wire types; Orv::CreateStub checks the type as there.
//  - internalVersions lists the namespace's internal versions, newest first;
//    it has at least two entries. sirexNamespaceId is the namespace's wire
//    prefix ("uq"), what version discovery asks for.
//  - Every fault below is registered with the remote fault registry when
//    this library loads, under its class name, so a daemon call throws it as
//    its own exception class.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/kernix/Optional.h"
#include "platform/orv/Agent.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/TypeInfoLoader.h"

namespace Uq {

extern const char* const sirexNamespaceId;
extern Zulat::NamespaceVersions internalVersions;

namespace Wyd {
class ServiceRoot : public Orv::RemoteObject {
public:
   static constexpr const char* kTypeName = "UqServiceInstance";
   using Orv::RemoteObject::RemoteObject;
   // A read-only query: the daemon's version text.
   std::string QueryVersion() const;
};

class SessionManager : public Orv::RemoteObject {
public:
   static constexpr const char* kTypeName = "UqSessionManager";
   using Orv::RemoteObject::RemoteObject;
   void Login(const std::string& text, const std::string& locale) const;
};
} // namespace Wyd

// A protected entity a fault names.
class ProtectedEntity : public Kernix::ObjectImpl {
public:
   std::string id;
};
class VirtualMachineProtectedEntity : public ProtectedEntity {
public:
   std::vector<int32_t> includedDiskKeys;
   // What a caller names (ignored when the daemon describes an entity).
   Kernix::Ref<Zulat::MoRef> vm;
   std::string instanceUuid;
   // The included keys are the whole set of protected disks.
   bool includedDisksOnly = false;

   Zulat::SoapNode ToNode(const std::string& name) const;
};

} // namespace Uq

// The protection service's records (ProtectionService.h).
#include "platform/uq/ProtectionService.h"

namespace Uq {

namespace Fault {

#define UQ_FAULT_COMMON(Name) \
   Name() = default;          \
   ZULAT_FAULT_EXCEPTION(Name, Zulat::MethodFault, "Uq::Fault::" #Name "::Exception")

#define UQ_PLAIN_FAULT(Name)                \
   class Name : public Zulat::MethodFault { \
   public:                                  \
      UQ_FAULT_COMMON(Name)                 \
   }

class SnapshotInProgress : public Zulat::MethodFault {
public:
   UQ_FAULT_COMMON(SnapshotInProgress)
   std::string activeId;
};
UQ_PLAIN_FAULT(SnapshotNotFound);
UQ_PLAIN_FAULT(DiskClosing);
class FullSyncRequired : public Zulat::MethodFault {
public:
   UQ_FAULT_COMMON(FullSyncRequired)
   // Entries may be null (an entity the daemon could not describe).
   std::vector<Kernix::Ref<ProtectedEntity>> entities;
};
UQ_PLAIN_FAULT(CancelSnapshotRequired);
UQ_PLAIN_FAULT(InvalidProtectionState);
UQ_PLAIN_FAULT(PePartiallyProtected);
UQ_PLAIN_FAULT(WydBusy);
UQ_PLAIN_FAULT(PeBusy);
class SnapshotTransportFault : public Zulat::MethodFault {
public:
   UQ_FAULT_COMMON(SnapshotTransportFault)
   // The transport provider's results, key and value; absent when unset.
   Kernix::Optional<std::vector<std::pair<std::string, std::string>>> results;
};
UQ_PLAIN_FAULT(PeNotFound);
UQ_PLAIN_FAULT(OperationInterrupted);

#undef UQ_PLAIN_FAULT
#undef UQ_FAULT_COMMON

} // namespace Fault
} // namespace Uq
