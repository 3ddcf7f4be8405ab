// Which printed errors of a group are written with their whole stack: the
// owner of groups whose work fails again and again (the source side, while
// a target is away) installs a filter, which TavError's printing asks with
// the group's id (the error's, else the thread's "groupID"), the failure's
// cause (its oldest message) and the thread's operation id ("opID") each
// time a group's error is printed. Line writes the error as one line, its
// minimized form; Nothing leaves it out (another layer of the same
// operation has written this failure already). With no filter, every error
// is written in full.
//
// Thread safety: the filter is called from any thread that prints an error;
// install it before such threads run (or accept that lines printed
// meanwhile are written in full).
#pragma once

#include <string>

class TavError;

namespace TavShared {

enum class StackPrint { Full, Line, Nothing };

using StackFilter = StackPrint (*)(const std::string& groupId, const std::string& cause, const std::string& opId);
// Whether the group has written the cause's stack already (asks, changes
// nothing).
using KnownCause = bool (*)(const std::string& groupId, const std::string& cause);
void SetStackFilter(StackFilter filter, KnownCause known);

// What a line that quotes err writes of it: its summary, or only its cause
// when its group has written that cause's stack already. The group is
// groupId, or as above when it is empty.
std::string SummaryForLine(const TavError& err, const std::string& groupId = std::string());

} // namespace TavShared
