/*
 * Converts retention policies to and from their stored text and checks them before use. The
 * dynamic type decides the form: independent policies go through SOAP behind a tag, the others
 * become a plain list of tiers. ParseRetentionPolicy does the strict reading and reports errors,
 * and DeserializeRetentionPolicy wraps it for callers that can only take a null result. Parsing
 * checks syntax only; limits on the values belong to ValidateRetentionPolicy, so a policy that
 * parses may still be refused.
 */
#include "server/db/RetentionPolicy.h"

#include <charconv>
#include <set>
#include <string_view>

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

// Falls back to the main version when the list has fewer than two entries, so all[1] is never read
// out of range.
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
   // Tiers of 60 minutes with 24 slots and 1440 minutes with 7 slots give "(60,24)(1440,7)". Tier
   // order is kept, not sorted.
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

namespace {

// One decimal number of a tier, up to the character that ends it.
bool ParseTierNumber(std::string_view& rest, char end, int32_t& out)
{
   const char* last = rest.data() + rest.size();
   auto [at, ec] = std::from_chars(rest.data(), last, out);
   if (ec != std::errc() || at == rest.data() || at == last || *at != end) {
      return false;
   }
   rest.remove_prefix(static_cast<size_t>(at - rest.data()) + 1);
   return true;
}

} // namespace

TavError ParseRetentionPolicy(const std::string& text, RetentionPolicyRef& out)
{
   // Cleared first, so that every error return below leaves out null.
   out.Reset();
   if (text.rfind(kIndependentTag, 0) == 0) {
      size_t bar = text.find('|');
      // Exactly one bar is allowed; everything after it is the SOAP text.
      if (bar == std::string::npos || text.find('|', bar + 1) != std::string::npos) {
         return TavError::New().Comment("Malformed independent instances policy");
      }
      try {
         Kernix::Ref<Zulat::Any> obj;
         Zulat::DeserializeSoapToObject(std::string_view(text).substr(bar + 1), obj, nullptr,
                                        Zulat::GetDoType<IndependentRetentionPolicy>());
         auto* p = dynamic_cast<IndependentRetentionPolicy*>(obj.get());
         if (!p) {
            return TavError::New().Comment("Independent instances policy of another type");
         }
         out = RetentionPolicyRef(p);
         return TavError::NONE;
      } catch (const Kernix::Throwable& e) {
         return TavError::New().Comment("Cannot deserialize independent policy: %1", std::string(e.what()));
      }
   }
   // Built aside and handed to out only after the last tier, so an error in a later tier never
   // exposes a shortened policy.
   RetentionPolicyRef policy(new RetentionPolicy());
   auto* tiers = policy->GetTiers();
   std::string_view rest(text);
   while (!rest.empty()) {
      // Zero-based offset of the tier's first character, used in the messages. In "(60,24)x" the
      // 'x' is reported at 7.
      const size_t at = text.size() - rest.size();
      Kernix::Ref<RetentionPolicy::Tier> tier(new RetentionPolicy::Tier());
      int32_t g = 0, n = 0;
      if (rest.front() != '(') {
         return TavError::New().Comment("Malformed retention policy: expecting '(' at character %1", at);
      }
      rest.remove_prefix(1);
      if (!ParseTierNumber(rest, ',', g) || !ParseTierNumber(rest, ')', n)) {
         return TavError::New().Comment("Malformed retention policy: expecting \"(granularity,slots)\" at character %1",
                                        at);
      }
      tier->granularityMinutes = g;
      tier->numSlots = n;
      tiers->push_back(tier);
   }
   out = policy;
   return TavError::NONE;
}

void DeserializeRetentionPolicy(const std::string& text, RetentionPolicyRef& out)
{
   // A damaged stored text: no policy rather than a policy that keeps fewer
   // instances than the operator asked for.
   if (TavError err = ParseRetentionPolicy(text, out)) {
      // The damaged text may hold any bytes, so it is logged in Base64 to keep the log line
      // printable.
      DbLogf(TavLogger::DeltaLog(), L::LEVEL_ERROR, "Cannot deserialize retention policy (%1): %2",
             Kernix::StringUtil::Base64Encode(text), err.Summarize());
   }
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
   // The sum is 64 bits wide so that adding 32-bit slot counts cannot overflow before the
   // comparison.
   int64_t total = 0;
   const int64_t maxSlots = TavServer::DatabaseOptions::maxRetentionSlots;
   for (const auto& tier : policy->tiers->items) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidRetentionPolicy);
      // Zero minutes is accepted, but like any other granularity it may appear only once.
      if (tier->granularityMinutes < 0)
         return err.Comment("Invalid granularity minutes {%1}", tier->granularityMinutes);
      if (!seen.insert(tier->granularityMinutes).second) {
         return err.Comment("Repeated granularity minutes {%1}", tier->granularityMinutes);
      }
      if (tier->numSlots < 1)
         return err.Comment("Invalid number of slots {%1}", tier->numSlots);
      total += tier->numSlots;
      // Tested after each tier. With a limit of 30, tiers of 20 and 11 slots fail at the second
      // one with a total of 31.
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
   // Indexed by bit number, so the order is fixed and the loop bound must match the number of
   // names. A value of 5 has bits 0 and 2 set and gives "(basic,copyonwrite-snapshots)".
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
