// The host firewall "kexfw" behind the kernel's system-information calls
// (Hsi.h), and what tests read and steer of it.
//
// Contract the system relies on (through Hsi.h):
//  - A ruleset holds named rules; each rule allows inbound traffic of one
//    protocol on a range of ports while its ruleset is enabled. "add" makes
//    a ruleset, enabled when the second of its six integers is non-zero;
//    "remove" removes it with its rules.
//  - The state lives in the host's run folder
//    (<TAVD_HOST_ROOT>/var/run/kexfw/rulesets), so it outlives the process
//    that changed it, as the host's own firewall does, and a test can read
//    what a started server left. Every change is made under an exclusive
//    lock of the file and written whole (a new file renamed over the old),
//    so a reader never sees half a change; a change that fails leaves the
//    state as it was.
//
// Test side (this process only):
//  - Calls() lists every firewall call this process made, in order, each as
//    one text: "set:" and the parameter list of an HSI_Set, "get:" and the
//    argument list of a ruleset query, "rules:" and the argument list of a
//    rule listing, entries joined by one blank
//    ("set:addRule dynamicruleset tavd-mdvs 0 1 6 9001 9001"); the oldest
//    are dropped past 4096 calls.
//  - FailNext(prefix, status, count): the next count calls whose text starts
//    with prefix answer status and change nothing (they are recorded).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KexFw {

struct Rule {
   std::string name;
   std::vector<int64_t> values; // as given to addRule after the rule name
};

struct Ruleset {
   std::string name;
   bool enabled = false;
   std::vector<Rule> rules;
};

// The host's rulesets now, in the order they were added.
std::vector<Ruleset> ReadRulesets();
// Removes every ruleset.
void Reset();

std::vector<std::string> Calls();
void ClearCalls();
void FailNext(const std::string& prefix, int32_t status, int count = 1);
void ClearFaults();

} // namespace KexFw

// Used by Hsi.cpp: the ruleset query of HSI_Get.
int32_t KexFw_GetRuleset(const void* args, void* out, uint32_t outSize);
