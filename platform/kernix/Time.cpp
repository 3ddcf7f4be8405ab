/*
 * Reads the system clocks and converts between UTC calendar fields, ISO 8601 text and a signed
 * count of microseconds since 1970. Parsing goes through FromFields to the count, and printing
 * goes back through GetFields; both rest on a pair of day-number functions that are each other's
 * inverse. Nothing here keeps state.
 */
#include "platform/kernix/Time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Kernix::System {

namespace {
// div is the number of nanoseconds in the wanted unit: 1000 gives microseconds. Fractions are cut
// off.
uint64_t ReadClock(clockid_t id, uint64_t div)
{
   struct timespec ts;
   clock_gettime(id, &ts);
   return (static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec)) / div;
}

// Days from the civil date, after H. Hinnant's algorithm.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
   // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
   // 4, day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
   y -= m <= 2;
   const int64_t era = (y >= 0 ? y : y - 399) / 400;
   const unsigned yoe = static_cast<unsigned>(y - era * 400);
   const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
   const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
   return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d)
{
   z += 719468;
   const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
   const unsigned doe = static_cast<unsigned>(z - era * 146097);
   const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
   const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
   const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
   const unsigned mp = (5 * doy + 2) / 153;
   d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
   m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
   // January and February belong to the March year before, so they get the year back: day 0 gives
   // yy 1969, month 1, hence 1970.
   y = static_cast<int>(yy + (m <= 2));
}
} // namespace

uint64_t GetMonotonicTime() { return ReadClock(CLOCK_MONOTONIC, 1000); }
uint64_t GetMonotonicTimeNs() { return ReadClock(CLOCK_MONOTONIC, 1); }

DateTime DateTime::FromFields(int year, int month, int day, int hour, int minute, int second, int micros)
{
   int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
   // Fields are not checked, and an excess carries over: second 60, which Parse lets through,
   // becomes second 0 of the next minute.
   int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
   return DateTime(secs * 1000000 + micros);
}

bool DateTime::Parse(const std::string& text, DateTime& out)
{
   int y, mo, d, h, mi, s;
   int consumed = 0;
   if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
       consumed == 0) {
      return false;
   }
   if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
      return false;
   const char* p = text.c_str() + consumed;
   int64_t micros = 0;
   if (*p == '.') {
      ++p;
      int digits = 0;
      while (*p >= '0' && *p <= '9') {
         // Digits past the sixth are read but dropped, and short fractions are padded below: ".5"
         // gives 500000, ".1234567" gives 123456.
         if (digits < 6)
            micros = micros * 10 + (*p - '0');
         ++digits;
         ++p;
      }
      if (digits == 0)
         return false;
      for (int i = digits; i < 6; ++i)
         micros *= 10;
   }
   // Text without a zone counts as UTC. An offset is subtracted at the end, so 12:00:00+02:00
   // becomes 10:00:00Z.
   int64_t offset = 0;
   if (*p == 'Z') {
      ++p;
   } else if (*p == '+' || *p == '-') {
      int oh = 0, om = 0;
      int n = 0;
      if (std::sscanf(p + 1, "%2d:%2d%n", &oh, &om, &n) != 2)
         return false;
      offset = (oh * 3600 + om * 60) * int64_t(1000000) * (*p == '-' ? -1 : 1);
      p += 1 + n;
   }
   if (*p != '\0')
      return false;
   DateTime dt = FromFields(y, mo, d, h, mi, s, static_cast<int>(micros));
   out = DateTime(dt._us - offset);
   return true;
}

void DateTime::GetFields(int& year, int& month, int& day, int& hour, int& minute, int& second, int& micros) const
{
   int64_t secs = _us / 1000000;
   int64_t frac = _us % 1000000;
   // Division rounds toward zero, so times before 1970 need a borrow here and for the days: -1
   // gives 1969-12-31T23:59:59.999999.
   if (frac < 0) {
      frac += 1000000;
      --secs;
   }
   int64_t days = secs / 86400;
   int64_t rem = secs % 86400;
   if (rem < 0) {
      rem += 86400;
      --days;
   }
   CivilFromDays(days, year, month, day);
   hour = static_cast<int>(rem / 3600);
   minute = static_cast<int>(rem % 3600 / 60);
   second = static_cast<int>(rem % 60);
   micros = static_cast<int>(frac);
}

std::string DateTime::ToString() const
{
   int y, mo, d, h, mi, s, us;
   GetFields(y, mo, d, h, mi, s, us);
   char buf[80];
   if (us) {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", y, mo, d, h, mi, s, us);
   } else {
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
   }
   return buf;
}

DateTime GetUtcDateTime() { return DateTime::FromUtcTime(static_cast<int64_t>(ReadClock(CLOCK_REALTIME, 1000))); }

uint32_t GetUtcTime32() { return static_cast<uint32_t>(ReadClock(CLOCK_REALTIME, 1000000000ull)); }

void UncheckedSleep(uint64_t us)
{
   struct timespec req;
   req.tv_sec = static_cast<time_t>(us / 1000000);
   req.tv_nsec = static_cast<long>(us % 1000000) * 1000;
   struct timespec rem;
   // A signal ends nanosleep early with the rest in rem; sleeping on with that keeps the full
   // time. Any other error ends the wait.
   while (nanosleep(&req, &rem) != 0 && errno == EINTR)
      req = rem;
}

} // namespace Kernix::System
