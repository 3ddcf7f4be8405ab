// The value a protected machine carries under its extra-configuration key
// "uq_protection_policy" (platform/uq/ProtectionPolicy.h), for the host agent
// inventories of tests: Base64 of the SOAP text of a policy set.
//
// Callers link platform_uq and kernix.
#pragma once

#include <string>

#include "platform/kernix/StringUtil.h"
#include "platform/uq/ProtectionPolicy.h"

namespace TavTest {

// The option's value for a set holding policy alone.
inline std::string PolicyOptionText(const Kernix::Ref<Uq::VirtualMachineReplicationPolicy>& policy)
{
   Kernix::Ref<Uq::ProtectionPolicySet> set(new Uq::ProtectionPolicySet());
   set->policies = {Kernix::Ref<Uq::ProtectionPolicy>(policy.get())};
   return Kernix::StringUtil::Base64Encode(set->ToSoap());
}

} // namespace TavTest
