// The text form of a group's retention policy, as stored in the group's
// database row and in its recovery file, and the checks a policy passes
// before a group accepts it.
//
// Text form: an independent-instances policy is
// "independent-instances-policy|<the policy as SOAP>"; any other policy is
// one "(granularityMinutes,numSlots)" per tier, in order, with nothing
// between (no tiers: the empty text). Stored texts must keep this form:
// older databases and recovery files hold it.
//
// Thread safety: plain functions; a policy object is shared by reference
// and never changed once stored.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernix/Object.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

using RetentionPolicyRef = Kernix::Ref<Tav::Replica::RetentionPolicy>;

// The stored text; a null policy gives the empty text, and so does an
// independent policy that cannot be serialised (logged).
std::string SerializeRetentionPolicy(const RetentionPolicyRef& policy);
// Parses a stored text: only the text form above, every number a decimal
// that fits 32 bits. The empty text gives a policy with an empty tier array.
// Any other text is refused with what is wrong with it, and out is null.
TavError ParseRetentionPolicy(const std::string& text, RetentionPolicyRef& out);
// ParseRetentionPolicy for stored texts that carry no error of their own:
// out is null when the text is malformed (logged).
void DeserializeRetentionPolicy(const std::string& text, RetentionPolicyRef& out);
// 102 with the reason when the policy may not be used; null passes.
TavError ValidateRetentionPolicy(const RetentionPolicyRef& policy);
// "(basic,over-64TB,copyonwrite-snapshots)" for the set bits 0-2, or
// "(UNKNOWN)" for none.
std::string DiskHostReqToString(uint32_t requirements);
