// GroupOutageLog: what a source group's failures cost the log while its
// target is away. An outage of a group is its run of failures, from the
// first after the group worked until it works again (connected again, a
// replica or full sync that succeeds). Through an outage each cause of
// failure (an error's oldest message) is written with its whole stack once,
// by whichever layer prints it first; every later print of that cause is
// one line, once a failure: the other layers of the operation that printed
// it (the same "opID") write nothing more of it (TavShared::SetStackFilter,
// installed at the first Register).
// The outage also counts the group's failed tries for the one line that
// closes it.
//
// Thread-safe (one lock of its own, taken last); groups not registered are
// always written in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "shared/TavErrorStackFilter.h"

namespace Tav::PolicyEngine::GroupOutageLog {

using Clock = std::chrono::steady_clock;

// A source group exists with this id (counted: one Unregister each).
void Register(const std::string& groupId);
void Unregister(const std::string& groupId);
// A failed try of the group, begun at `began`, counted in its outage, which
// lasts from the start of its first failed try.
void CountFailure(const std::string& groupId, Clock::time_point began = Clock::now());
// How a print of cause by the operation opId (empty: none known) is
// written; the group's outage knows cause from now on.
TavShared::StackPrint PrintOf(const std::string& groupId, const std::string& cause, const std::string& opId);
// True when cause is new to the group's outage, which from now on knows it
// (also true for a group not registered).
bool NewCause(const std::string& groupId, const std::string& cause);
// True when the group's outage knows cause (its stack was written).
bool KnownCause(const std::string& groupId, const std::string& cause);
// Ends the group's outage: its failed tries and how long it lasted (0, 0
// with none).
std::pair<uint64_t, Clock::duration> End(const std::string& groupId);

} // namespace Tav::PolicyEngine::GroupOutageLog
