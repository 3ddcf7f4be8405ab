// The API fault of each of the system's codes.
//
// The API's own faults are made through the managed-object runtime's type
// registry by wire name, so this library needs no compile-time knowledge of
// the generated fault classes.
#include <string>

#include "platform/zulat/DynamicData.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Primitive.h"
#include "platform/zulat/Type.h"
#include "shared/TavErrorCode.h"
#include "shared/TavErrorFaults.h"

namespace TavErrorCode {
namespace {

// Turns one of the system's numeric codes into the fault object that API callers receive.
// NewMethodFault finds the code's row in a constant table, and the row's kind decides the route:
// the runtime's own faults are constructed directly, the others are created by name through
// NewApiFault and, for image states, given two boolean properties. An empty reference means no
// fault could be made, either because the code has no row or because the name gives no fault type;
// TavError::GetZulatFault then falls back to a general runtime fault. The table is never modified,
// so there is no shared mutable state here.
enum class FaultKind {
   Api,               // the API fault named by `name`
   ImageCommitted,    // InvalidImageState, committed
   ImageNotCommitted, // InvalidImageState, neither committed nor reverted
   InvalidArgument,   // the runtime's InvalidArgument with `path`
   RequestCanceled,
   ManagedObjectNotFound,
   NotImplemented,
};

// The kind tells which text is set. Api and the two image kinds need `name`, InvalidArgument needs
// `path`, and the remaining kinds use neither. A null `name` must not reach NewApiFault, since
// building a std::string from a null pointer is undefined.
struct FaultInfo {
   int32_t code;
   FaultKind kind;
   const char* name;
   const char* path;
};

// One row per code, in ascending order. The search takes the first match, so a second row for a
// code would never be used. Several codes may share a fault: 42 to 46 all give DatabaseError. A
// code left out, such as 99, has no fault of its own. Code 70 gives InvalidArgument with path
// "newRpo", while 74 gives InvalidImageState with committed true.
constexpr FaultInfo kFaults[] = {
   {42, FaultKind::Api, "DatabaseError", nullptr},
   {43, FaultKind::Api, "DatabaseError", nullptr},
   {44, FaultKind::Api, "DatabaseError", nullptr},
   {45, FaultKind::Api, "DatabaseError", nullptr},
   {46, FaultKind::Api, "DatabaseError", nullptr},
   {47, FaultKind::Api, "StorageNotFound", nullptr},
   {48, FaultKind::Api, "StorageNotFound", nullptr},
   {49, FaultKind::Api, "StorageWrongType", nullptr},
   {50, FaultKind::Api, "StorageWrongType", nullptr},
   {55, FaultKind::Api, "GroupDiskMismatch", nullptr},
   {56, FaultKind::Api, "GroupNotFound", nullptr},
   {57, FaultKind::Api, "GroupAlreadyExists", nullptr},
   {58, FaultKind::Api, "HostNotFound", nullptr},
   {60, FaultKind::Api, "TavDiskAlreadyExists", nullptr},
   {61, FaultKind::Api, "TavDiskNotFound", nullptr},
   {62, FaultKind::Api, "TavDiskInUse", nullptr},
   {64, FaultKind::Api, "TavDiskNotUnconfigured", nullptr},
   {65, FaultKind::Api, "InvalidTavDiskSpec", nullptr},
   {66, FaultKind::Api, "InvalidGroupSpec", nullptr},
   {67, FaultKind::Api, "InvalidVirtualMachineSpec", nullptr},
   {68, FaultKind::Api, "InvalidArchivalGroupSpec", nullptr},
   {69, FaultKind::Api, "InvalidLogin", nullptr},
   {70, FaultKind::InvalidArgument, nullptr, "newRpo"},
   {71, FaultKind::Api, "AlreadyLoggedIn", nullptr},
   {72, FaultKind::Api, "NoClientCertificate", nullptr},
   {73, FaultKind::Api, "InvalidHostSpec", nullptr},
   {74, FaultKind::ImageCommitted, "InvalidImageState", nullptr},
   {75, FaultKind::ImageNotCommitted, "InvalidImageState", nullptr},
   {76, FaultKind::ImageNotCommitted, "InvalidImageState", nullptr},
   {77, FaultKind::Api, "InstanceHasImage", nullptr},
   {78, FaultKind::Api, "GroupHasImage", nullptr},
   {79, FaultKind::Api, "GroupHasImage", nullptr},
   {80, FaultKind::Api, "GroupDestructionPending", nullptr},
   {81, FaultKind::Api, "GroupImageOwnerMismatch", nullptr},
   {82, FaultKind::Api, "GroupImageTypeMismatch", nullptr},
   {83, FaultKind::Api, "GroupSpecMismatch", nullptr},
   {84, FaultKind::Api, "DatabaseCorrupt", nullptr},
   {85, FaultKind::Api, "StorageFault", nullptr},
   {86, FaultKind::Api, "StorageLocked", nullptr},
   {87, FaultKind::Api, "StorageNotFound", nullptr},
   {88, FaultKind::Api, "StorageNotAccessible", nullptr},
   {89, FaultKind::Api, "StorageNoCapableHost", nullptr},
   {90, FaultKind::Api, "InsufficientStoragePermissions", nullptr},
   {91, FaultKind::Api, "InsufficientStorageSpace", nullptr},
   {92, FaultKind::Api, "StorageAlreadyExists", nullptr},
   {93, FaultKind::Api, "InvalidIdentSpec", nullptr},
   {94, FaultKind::Api, "MissingIdentSpec", nullptr},
   {95, FaultKind::Api, "MissingSnapshotCookieFault", nullptr},
   {96, FaultKind::Api, "NoInstances", nullptr},
   {97, FaultKind::Api, "HasIndependentInstancesFault", nullptr},
   {98, FaultKind::Api, "InstanceNotFound", nullptr},
   {101, FaultKind::RequestCanceled, nullptr, nullptr},
   {102, FaultKind::InvalidArgument, nullptr, "retentionPolicy"},
   {103, FaultKind::Api, "TaskInProgress", nullptr},
   {106, FaultKind::ManagedObjectNotFound, nullptr, nullptr},
   {107, FaultKind::InvalidArgument, nullptr, "consolidateDisks"},
   {109, FaultKind::InvalidArgument, nullptr, "imageRef"},
   {110, FaultKind::Api, "CannotMoveAcrossHosts", nullptr},
   {112, FaultKind::InvalidArgument, nullptr, "startTime"},
   {113, FaultKind::InvalidArgument, nullptr, "startTime/endTime"},
   {115, FaultKind::InvalidArgument, nullptr, "snapshotPITImages"},
   {116, FaultKind::InvalidArgument, nullptr, "failoverImages"},
   {117, FaultKind::NotImplemented, nullptr, nullptr},
   {118, FaultKind::Api, "ArchivalAlreadyConfigured", nullptr},
   {119, FaultKind::InvalidArgument, nullptr, "instanceId"},
   {120, FaultKind::InvalidArgument, nullptr, "newSize"},
   {121, FaultKind::Api, "ArchivalNotConfigured", nullptr},
   {122, FaultKind::Api, "ArchivalDiskNotConfigured", nullptr},
   {123, FaultKind::InvalidArgument, nullptr, "offset"},
   {124, FaultKind::InvalidArgument, nullptr, "limit"},
   {126, FaultKind::Api, "InvalidState", nullptr},
   {127, FaultKind::Api, "DatastoreInUse", nullptr},
   {130, FaultKind::Api, "InvalidGroupServerMappingSpec", nullptr},
   {135, FaultKind::Api, "InvalidBrokerTokenVerificationSpec", nullptr},
   {146, FaultKind::InvalidArgument, nullptr, ""},
   {147, FaultKind::InvalidArgument, nullptr, "groupID"},
   {148, FaultKind::Api, "GroupHasOwner", nullptr},
   {152, FaultKind::Api, "ServiceOverloadFault", nullptr},
   {153, FaultKind::Api, "ServiceOverloadFault", nullptr},
   {154, FaultKind::Api, "InvalidState", nullptr},
   {157, FaultKind::Api, "InvalidImageTypeFault", nullptr},
   {158, FaultKind::Api, "GroupHasPromotedInstanceFault", nullptr},
   {159, FaultKind::Api, "PromoteNotSupportedFault", nullptr},
   {162, FaultKind::Api, "ReplicationVmFault", nullptr},
};

// Scans the table from the start, so the row order does not matter for correctness. The pointer
// refers to static data and stays valid for the whole run; null means the code has no row.
const FaultInfo* FindFault(int32_t code)
{
   for (const FaultInfo& f : kFaults) {
      if (f.code == code) {
         return &f;
      }
   }
   return nullptr;
}

// Sets the property by name through the type's description, as no fault class is known at compile
// time here. A fault with no type description, or a type without that property, is left unchanged
// and nothing is reported. The fault itself must not be null.
void SetBool(Zulat::MethodFault* fault, const char* name, bool value)
{
   const Zulat::DataObjectType* type = fault->_GetDataType();
   const Zulat::Property* prop = type != nullptr ? type->GetProperty(name) : nullptr;
   if (prop != nullptr) {
      prop->SetValue(fault, Zulat::Primitive<bool>::Factory::Get(value));
   }
}

} // namespace

// Tells only that the table has a row. NewMethodFault can still return an empty reference for such
// a code when the row's name is not in the type registry.
bool HasMethodFault(ErrNum code) { return FindFault(code) != nullptr; }

// Returns an empty reference rather than throwing for a code without a row, so the caller has to
// test the result before using it.
Kernix::Ref<Zulat::MethodFault> NewMethodFault(ErrNum code)
{
   const FaultInfo* info = FindFault(code);
   if (info == nullptr) {
      return {};
   }
   switch (info->kind) {
      case FaultKind::InvalidArgument:
         return Kernix::Ref<Zulat::MethodFault>(new Zulat::Fault::InvalidArgument(info->path));
      case FaultKind::RequestCanceled: return Kernix::Ref<Zulat::MethodFault>(new Zulat::Fault::RequestCanceled());
      case FaultKind::ManagedObjectNotFound:
         return Kernix::Ref<Zulat::MethodFault>(new Zulat::Fault::ManagedObjectNotFound());
      case FaultKind::NotImplemented: return Kernix::Ref<Zulat::MethodFault>(new Zulat::Fault::NotImplemented());
      // Api and the image kinds go on to creation by name. A new kind without its own case would
      // land here too, and would then need a `name` and be given the image properties below.
      default: break;
   }
   Kernix::Ref<Zulat::MethodFault> fault = NewApiFault(info->name);
   // The fault is tested first because SetBool would dereference an empty one. Codes 75 and 76 get
   // committed false and reverted false; code 74 differs only in committed being true.
   if (fault && info->kind != FaultKind::Api) {
      SetBool(fault.get(), "committed", info->kind == FaultKind::ImageCommitted);
      SetBool(fault.get(), "reverted", false);
   }
   return fault;
}

} // namespace TavErrorCode

// Also called directly by TavError::GetZulatFault for faults that need more than the table holds.
// The name comes without the prefix, which is added here to form the registered wire name.
Kernix::Ref<Zulat::MethodFault> NewApiFault(const std::string& name)
{
   Zulat::Type* type = Zulat::FindTypeByName(std::string(kApiFaultPrefix) + name);
   // An unknown name is an ordinary result, not an exception, which lets callers try a more
   // general fault next.
   if (type == nullptr) {
      return {};
   }
   // This reference owns the new object during the cast. If the type is not a MethodFault, the
   // cast gives null, the result is empty and the object is released on return; otherwise the
   // returned reference keeps it alive.
   Kernix::Ref<Zulat::Any> instance(type->CreateInstance());
   return Kernix::Ref<Zulat::MethodFault>(dynamic_cast<Zulat::MethodFault*>(instance.get()));
}
