// The date-time value of data-object members is the core library's
// Kernix::System::DateTime (UTC microseconds; the default is the start of
// 1970-01-01). This adds its xsd:dateTime text form.
//
//  - ToXsd writes "YYYY-MM-DDTHH:MM:SS[.ffffff]Z".
//  - DateTimeFromXsd reads that form, also with an offset "+HH:MM" or
//    "-HH:MM", and throws Kernix::InvalidArgumentException on other text.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernix/Time.h"

namespace Zulat {

using DateTime = Kernix::System::DateTime;

std::string ToXsd(const DateTime& t);
DateTime DateTimeFromXsd(std::string_view text);

} // namespace Zulat
