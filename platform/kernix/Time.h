// Clocks, UTC date and time, and sleeping.
//
// Contract the system relies on:
//  - GetMonotonicTime (µs) and GetMonotonicTimeNs never go backwards and do
//    not follow wall-clock changes; their origin is arbitrary (boot).
//  - DateTime is a UTC instant with microsecond resolution; the default is
//    1970-01-01T00:00:00Z. GetUtcTime gives microseconds since that epoch,
//    so two DateTimes compare as their GetUtcTime values.
//  - UncheckedSleep sleeps at least the given microseconds and cannot be
//    interrupted (signals resume the sleep).
//  - All functions are safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Kernix::System {

uint64_t GetMonotonicTime();
uint64_t GetMonotonicTimeNs();

class DateTime {
public:
   constexpr DateTime() noexcept
      : _us(0)
   {}
   // From microseconds since the epoch.
   static constexpr DateTime FromUtcTime(int64_t us) noexcept { return DateTime(us); }
   static DateTime FromTimeT(time_t secs) noexcept { return DateTime(static_cast<int64_t>(secs) * 1000000); }
   // From calendar fields in UTC (month 1..12).
   static DateTime FromFields(int year, int month, int day, int hour, int minute, int second, int micros = 0);
   // Parses "YYYY-MM-DDTHH:MM:SS[.ffffff][Z|+HH:MM|-HH:MM]" (also with a space
   // for the T). Returns false, leaving out unchanged, on other text.
   static bool Parse(const std::string& text, DateTime& out);

   int64_t GetUtcTime() const noexcept { return _us; }
   time_t GetTimeT() const noexcept { return static_cast<time_t>(_us / 1000000 - (_us % 1000000 < 0 ? 1 : 0)); }
   // Calendar fields in UTC.
   void GetFields(int& year, int& month, int& day, int& hour, int& minute, int& second, int& micros) const;
   // "YYYY-MM-DDTHH:MM:SS.ffffffZ" (fraction omitted when zero).
   std::string ToString() const;

   DateTime& AddMicros(int64_t us) noexcept
   {
      _us += us;
      return *this;
   }

   friend constexpr bool operator==(DateTime a, DateTime b) noexcept { return a._us == b._us; }
   friend constexpr bool operator!=(DateTime a, DateTime b) noexcept { return a._us != b._us; }
   friend constexpr bool operator<(DateTime a, DateTime b) noexcept { return a._us < b._us; }
   friend constexpr bool operator<=(DateTime a, DateTime b) noexcept { return a._us <= b._us; }
   friend constexpr bool operator>(DateTime a, DateTime b) noexcept { return a._us > b._us; }
   friend constexpr bool operator>=(DateTime a, DateTime b) noexcept { return a._us >= b._us; }

private:
   constexpr explicit DateTime(int64_t us) noexcept
      : _us(us)
   {}
   int64_t _us;
};

// The current UTC time.
DateTime GetUtcDateTime();
// The current UTC time in whole seconds, cut to 32 bits (for seeding).
uint32_t GetUtcTime32();

void UncheckedSleep(uint64_t us);

} // namespace Kernix::System
