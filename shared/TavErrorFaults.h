// Making the API's faults by name (internal to the error model).
#pragma once

#include <string>

#include "platform/kernix/Object.h"
#include "shared/TavErrorCode.h"

namespace Zulat {
class MethodFault;
}

inline constexpr const char* kApiFaultPrefix = "tav.replica.fault.";

// A new default fault of the API type "tav.replica.fault.<name>", or an
// empty reference while that type is not registered.
Kernix::Ref<Zulat::MethodFault> NewApiFault(const std::string& name);

namespace TavErrorCode {
// Whether NewMethodFault gives a fault for `code`, without making one.
bool HasMethodFault(ErrNum code);
} // namespace TavErrorCode
