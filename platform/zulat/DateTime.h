// The date-time value of data-object members (UTC, microsecond precision).
//
// Contract the system relies on:
//  - The default value is the start of 1970-01-01 UTC.
//  - Values compare by GetUtcTime, microseconds since that instant.
//  - ToXsd / FromXsd convert to and from the xsd:dateTime text
//    "YYYY-MM-DDTHH:MM:SS[.ffffff]Z"; FromXsd also accepts an offset
//    "+HH:MM" and throws Kernix::InvalidArgumentException on other text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Zulat {

class DateTime {
public:
   constexpr DateTime() = default;
   constexpr explicit DateTime(int64_t utcMicros) : _utc(utcMicros) {}
   constexpr int64_t GetUtcTime() const { return _utc; }
   static DateTime Now();
   std::string ToXsd() const;
   static DateTime FromXsd(std::string_view text);
   friend constexpr bool operator==(const DateTime& a, const DateTime& b) { return a._utc == b._utc; }
   friend constexpr bool operator!=(const DateTime& a, const DateTime& b) { return a._utc != b._utc; }

private:
   int64_t _utc = 0;
};

} // namespace Zulat
