// The data-protection daemon's protection policies, as the platform stores
// them on a virtual machine (Base64 of their SOAP text under the extra-
// configuration key "uq_protection_policy").
//
// Contract the system relies on:
//  - A policy is identified by its first text member (a replication
//    policy's group id); a set holds at most one policy per identifier.
//  - ProtectionPolicySet::FromSoap reads what ToSoap writes, in any order of
//    members; it throws Kernix::InvalidArgumentException with a message on
//    text that is not such a set (bad XML, another type, a number that does
//    not parse). A policy of a type this version does not know is kept as a
//    plain ProtectionPolicy with its identifier.
//  - Objects are immutable once read; safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/Remote.h"

namespace Uq {

class ProtectionPolicy : public Kernix::ObjectImpl {
public:
   // The identifier (first text member) of a policy of an unknown type.
   std::string key;

   virtual const std::string& GetIdentifier() const { return key; }
   virtual Zulat::SoapNode ToNode(const std::string& name) const;

protected:
   ~ProtectionPolicy() override = default;
};

class VirtualMachineReplicationPolicy : public ProtectionPolicy {
public:
   struct DiskSetting {
      int32_t deviceKey = 0;
      std::string diskId;
   };

   std::string groupId;
   std::string targetAddress;
   int32_t targetPort = 0;
   int32_t rpoMinutes = 0;
   bool paused = false;
   int8_t compression = 0;
   bool secure = false;
   std::vector<DiskSetting> diskSettings;
   std::vector<int32_t> excludedDisks;
   std::optional<std::string> policyString;

   const std::string& GetIdentifier() const override { return groupId; }
   const std::vector<DiskSetting>& GetDiskSettings() const { return diskSettings; }
   const std::vector<int32_t>& GetExcludedDisks() const { return excludedDisks; }
   Zulat::SoapNode ToNode(const std::string& name) const override;

protected:
   ~VirtualMachineReplicationPolicy() override = default;
};

class ProtectionPolicySet : public Kernix::ObjectImpl {
public:
   std::vector<Kernix::Ref<ProtectionPolicy>> policies;

   const std::vector<Kernix::Ref<ProtectionPolicy>>& GetPolicies() const { return policies; }
   std::string ToSoap() const;
   static Kernix::Ref<ProtectionPolicySet> FromSoap(const std::string& text);

protected:
   ~ProtectionPolicySet() override = default;
};

} // namespace Uq
