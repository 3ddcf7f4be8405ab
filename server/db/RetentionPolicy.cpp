#include "server/db/RetentionPolicy.h"

#include <cstdio>
#include <set>

#include "platform/kernix/Exception.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Soap.h"
#include "server/db/DatabaseOptions.h"
#include "server/db/DbLog.h"

namespace {

using Tav::Replica::IndependentRetentionPolicy;
using Tav::Replica::RetentionPolicy;
using L = Kernix::Service::Logger;

const char* const kIndependentTag = "independent-instances-policy";

const Zulat::Version* StoredVersion()
{
   const auto& all = Tav::Replica::officialVersions.all;
   return all.size() > 1 ? all[1] : Tav::Replica::officialVersions.version;
}

} // namespace

std::string SerializeRetentionPolicy(const RetentionPolicyRef& policy)
{
   if (!policy)
      return std::string();
   if (dynamic_cast<const IndependentRetentionPolicy*>(policy.get())) {
      try {
         return std::string(kIndependentTag) + "|" + Zulat::SerializeObjectToSoap(policy.get(), StoredVersion());
      } catch (const Kernix::Throwable& e) {
         DbLogf(TavLogger::DeltaLog(), L::LEVEL_ERROR, "Error serializing independent policy: %1",
                std::string(e.what()));
         return std::string();
      }
   }
   std::string out;
   if (!policy->tiers)
      return out;
   for (const auto& tier : policy->tiers->items) {
      out += '(';
      out += std::to_string(tier->granularityMinutes);
      out += ',';
      out += std::to_string(tier->numSlots);
      out += ')';
   }
   return out;
}

void DeserializeRetentionPolicy(const std::string& text, RetentionPolicyRef& out)
{
   out.Reset();
   if (text.rfind(kIndependentTag, 0) == 0) {
      size_t bar = text.find('|');
      if (bar == std::string::npos || text.find('|', bar + 1) != std::string::npos) {
         DbLogf(TavLogger::DeltaLog(), L::LEVEL_ERROR, "Cannot deserialize malformed independent instances policy: %1",
                Kernix::StringUtil::Base64Encode(text));
         return;
      }
      try {
         Kernix::Ref<Zulat::Any> obj;
         Zulat::DeserializeSoapToObject(std::string_view(text).substr(bar + 1), obj, nullptr,
                                        Zulat::GetDoType<IndependentRetentionPolicy>());
         auto* p = dynamic_cast<IndependentRetentionPolicy*>(obj.get());
         if (p)
            out = RetentionPolicyRef(p);
      } catch (const Kernix::Throwable& e) {
         DbLogf(TavLogger::DeltaLog(), L::LEVEL_ERROR, "Cannot deserialize independent policy ('%1'): %2",
                Kernix::StringUtil::Base64Encode(text), std::string(e.what()));
      }
      return;
   }
   RetentionPolicyRef policy(new RetentionPolicy());
   auto* tiers = policy->GetTiers();
   const char* p = text.c_str();
   size_t used = 0;
   for (;;) {
      int g = 0, n = 0, consumed = 0;
      if (std::sscanf(p + used, "(%d,%d)%n", &g, &n, &consumed) != 2 || consumed == 0)
         break;
      Kernix::Ref<RetentionPolicy::Tier> tier(new RetentionPolicy::Tier());
      tier->granularityMinutes = g;
      tier->numSlots = n;
      tiers->push_back(tier);
      used += static_cast<size_t>(consumed);
   }
   if (used == text.size()) {
      out = policy;
      return;
   }
   // A damaged stored text: no policy rather than a policy that keeps fewer
   // instances than the operator asked for.
   DbLogf(TavLogger::DeltaLog(), L::LEVEL_ERROR, "Cannot deserialize malformed retention policy: %1",
          Kernix::StringUtil::Base64Encode(text));
}

TavError ValidateRetentionPolicy(const RetentionPolicyRef& policy)
{
   if (!policy)
      return TavError::NONE;
   if (dynamic_cast<const IndependentRetentionPolicy*>(policy.get())) {
      if (policy->tiers && !policy->tiers->empty()) {
         TavError err = TavError::NewTav(TavErrorCode::InvalidRetentionPolicy);
         return err.Comment("No tiers allowed for independent retention policy");
      }
      return TavError::NONE;
   }
   if (!policy->tiers)
      return TavError::NONE;
   std::set<int32_t> seen;
   int64_t total = 0;
   const int64_t maxSlots = TavServer::DatabaseOptions::maxRetentionSlots;
   for (const auto& tier : policy->tiers->items) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidRetentionPolicy);
      if (tier->granularityMinutes < 0)
         return err.Comment("Invalid granularity minutes {%1}", tier->granularityMinutes);
      if (!seen.insert(tier->granularityMinutes).second) {
         return err.Comment("Repeated granularity minutes {%1}", tier->granularityMinutes);
      }
      if (tier->numSlots < 1)
         return err.Comment("Invalid number of slots {%1}", tier->numSlots);
      total += tier->numSlots;
      if (total > maxSlots) {
         return err.Comment("Total slots {%1} more than max allowed {%2} for a legacy style group", total, maxSlots);
      }
   }
   return TavError::NONE;
}

std::string DiskHostReqToString(uint32_t requirements)
{
   if (requirements == 0)
      return "(UNKNOWN)";
   static const char* const kNames[] = {"basic", "over-64TB", "copyonwrite-snapshots"};
   std::string out = "(";
   bool first = true;
   for (int bit = 0; bit < 3; ++bit) {
      if (!(requirements & (1u << bit)))
         continue;
      if (!first)
         out += ",";
      out += kNames[bit];
      first = false;
   }
   return out + ")";
}
