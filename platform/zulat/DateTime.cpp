#include "platform/zulat/DateTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/kernix/Exception.h"

namespace Zulat {

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
   y -= m <= 2;
   const int64_t era = (y >= 0 ? y : y - 399) / 400;
   const unsigned yoe = static_cast<unsigned>(y - era * 400);
   const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
   const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
   return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
} // namespace

std::string ToXsd(const DateTime& value)
{
   int64_t utc = value.GetUtcTime();
   int64_t secs = utc / 1000000;
   int64_t micros = utc % 1000000;
   if (micros < 0) {
      micros += 1000000;
      secs -= 1;
   }
   time_t t = static_cast<time_t>(secs);
   struct tm tm;
   gmtime_r(&t, &tm);
   char buf[64];
   if (micros != 0) {
      snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
   } else {
      snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
   }
   return buf;
}

DateTime DateTimeFromXsd(std::string_view text)
{
   auto bad = [&]() -> DateTime {
      throw Kernix::InvalidArgumentException("Not a dateTime: \"" + std::string(text.substr(0, 64)) + "\"");
   };
   std::string s(text);
   int y, mo, d, h, mi, se, n = 0;
   if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &n) != 6 || n != 19)
      return bad();
   if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60 || h < 0 || mi < 0 || se < 0)
      return bad();
   size_t pos = 19;
   int64_t micros = 0;
   if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]))) {
         if (digits < 6)
            micros = micros * 10 + (s[pos] - '0');
         ++digits;
         ++pos;
      }
      if (digits == 0)
         return bad();
      for (int k = digits; k < 6; ++k)
         micros *= 10;
   }
   int64_t offset = 0;
   if (pos < s.size() && s[pos] == 'Z') {
      ++pos;
   } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
      int oh, om;
      if (s.size() - pos != 6 || sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2)
         return bad();
      offset = (oh * 60 + om) * 60 * (s[pos] == '+' ? 1 : -1);
      pos += 6;
   }
   if (pos != s.size())
      return bad();
   int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
   int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
   return DateTime::FromUtcTime(secs * 1000000 + micros);
}

} // namespace Zulat
