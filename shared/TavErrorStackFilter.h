// Which printed errors of a group are written with their whole stack: the
// owner of groups whose work fails again and again (the source side, while
// a target is away) installs a filter, which TavError's printing asks with
// the group's id (the error's, else the thread's "groupID") and the
// failure's cause (its oldest message) each time a group's error is
// printed. False writes the error as one line, its minimized form. With no
// filter, every error is written in full.
//
// Thread safety: the filter is called from any thread that prints an error;
// install it before such threads run (or accept that lines printed
// meanwhile are written in full).
#pragma once

#include <string>

namespace TavShared {

using StackFilter = bool (*)(const std::string& groupId, const std::string& cause);
void SetStackFilter(StackFilter filter);

} // namespace TavShared
