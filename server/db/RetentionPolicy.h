// The retention policy stored with a group.
//
// INTERIM: the retention-policy text is kept as it is stored; reading the
// tiers out of it belongs to the retention-policy unit. Immutable once
// built, shared by reference between threads.
#pragma once

#include <memory>
#include <string>

struct RetentionPolicy {
   std::string text;
};

using RetentionPolicyRef = std::shared_ptr<const RetentionPolicy>;

inline std::string SerializeRetentionPolicy(const RetentionPolicyRef& p) { return p ? p->text : std::string(); }

// An empty text leaves the reference empty.
inline void DeserializeRetentionPolicy(const std::string& text, RetentionPolicyRef& out) {
   out.reset();
   if (!text.empty()) out = std::make_shared<const RetentionPolicy>(RetentionPolicy{text});
}
