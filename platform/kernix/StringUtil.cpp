#include "platform/kernix/StringUtil.h"

#include "platform/kernix/Exception.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

namespace Kernix::StringUtil {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c)
{
   if (c >= 'A' && c <= 'Z')
      return c - 'A';
   if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
   if (c >= '0' && c <= '9')
      return c - '0' + 52;
   if (c == '+')
      return 62;
   if (c == '/')
      return 63;
   return -1;
}

std::mt19937_64& Rng()
{
   thread_local std::mt19937_64 rng(std::random_device{}());
   return rng;
}

template <class T>
bool ParseSigned(std::string_view text, T& value, long long lo, long long hi)
{
   std::string s(text);
   if (s.empty())
      return false;
   errno = 0;
   char* end = nullptr;
   long long v = std::strtoll(s.c_str(), &end, 10);
   if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
      return false;
   value = static_cast<T>(v);
   return true;
}
} // namespace

std::string Base64Encode(const void* data, size_t n)
{
   const auto* p = static_cast<const unsigned char*>(data);
   std::string out;
   out.reserve((n + 2) / 3 * 4);
   size_t i = 0;
   for (; i + 2 < n; i += 3) {
      uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += kAlphabet[v & 63];
   }
   if (i + 1 == n) {
      uint32_t v = p[i] << 16;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += "==";
   } else if (i + 2 == n) {
      uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += '=';
   }
   return out;
}

std::vector<uint8_t> Base64DecodeBytes(std::string_view text)
{
   std::vector<uint8_t> out;
   out.reserve(text.size() / 4 * 3);
   int group[4];
   int n = 0;
   int padding = 0;
   for (char c : text) {
      if (std::isspace(static_cast<unsigned char>(c)))
         continue;
      if (c == '=') {
         if (n < 2)
            throw InvalidArgumentException("Invalid Base64 padding");
         group[n++] = 0;
         ++padding;
      } else {
         int v = DecodeChar(c);
         if (v < 0 || padding)
            throw InvalidArgumentException("Invalid Base64 character");
         group[n++] = v;
      }
      if (n == 4) {
         uint32_t v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
         out.push_back(static_cast<uint8_t>(v >> 16));
         if (padding < 2)
            out.push_back(static_cast<uint8_t>(v >> 8));
         if (padding < 1)
            out.push_back(static_cast<uint8_t>(v));
         n = 0;
         if (padding)
            padding = 3; // nothing may follow a padded group
      }
   }
   if (n != 0)
      throw InvalidArgumentException("Invalid Base64 length");
   return out;
}

std::string Base64Decode(std::string_view text)
{
   std::vector<uint8_t> b = Base64DecodeBytes(text);
   return std::string(b.begin(), b.end());
}

int CompareIgnoringCaseOrder(std::string_view a, std::string_view b)
{
   size_t n = std::min(a.size(), b.size());
   for (size_t i = 0; i < n; ++i) {
      int ca = std::tolower(static_cast<unsigned char>(a[i]));
      int cb = std::tolower(static_cast<unsigned char>(b[i]));
      if (ca != cb)
         return ca < cb ? -1 : 1;
   }
   return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool CompareIgnoringCase(std::string_view a, std::string_view b) { return CompareIgnoringCaseOrder(a, b) == 0; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
   return text.size() >= prefix.size() && CompareIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string ToLower(std::string_view s)
{
   std::string out(s);
   for (char& c : out)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   return out;
}

bool ParseInt(std::string_view text, int32_t& value) { return ParseSigned(text, value, INT32_MIN, INT32_MAX); }
bool ParseInt(std::string_view text, int64_t& value) { return ParseSigned(text, value, LLONG_MIN, LLONG_MAX); }

bool ParseUnsigned(std::string_view text, uint64_t& value)
{
   std::string s = Trim(text);
   if (s.empty() || s[0] == '-')
      return false;
   errno = 0;
   char* end = nullptr;
   unsigned long long v = std::strtoull(s.c_str(), &end, 10);
   if (end == s.c_str() || *end != '\0' || errno == ERANGE)
      return false;
   value = v;
   return true;
}

bool ParseUnsigned(std::string_view text, uint32_t& value)
{
   uint64_t v = 0;
   if (!ParseUnsigned(text, v) || v > UINT32_MAX)
      return false;
   value = static_cast<uint32_t>(v);
   return true;
}

bool ParseDouble(std::string_view text, double& value)
{
   std::string s(text);
   if (s.empty())
      return false;
   char* end = nullptr;
   double v = std::strtod(s.c_str(), &end);
   if (end == s.c_str() || *end != '\0')
      return false;
   value = v;
   return true;
}

bool ParseBool(std::string_view text, bool& value)
{
   std::string s = Trim(text);
   if (CompareIgnoringCase(s, "true") || s == "1" || CompareIgnoringCase(s, "yes")) {
      value = true;
      return true;
   }
   if (CompareIgnoringCase(s, "false") || s == "0" || CompareIgnoringCase(s, "no")) {
      value = false;
      return true;
   }
   return false;
}

std::string Trim(std::string_view s)
{
   size_t b = 0, e = s.size();
   while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
      ++b;
   while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
      --e;
   return std::string(s.substr(b, e - b));
}

std::vector<std::string> Split(std::string_view s, char sep)
{
   std::vector<std::string> out;
   size_t start = 0;
   for (;;) {
      size_t pos = s.find(sep, start);
      out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
      if (pos == std::string_view::npos)
         break;
      start = pos + 1;
   }
   return out;
}

std::string GenerateUuid()
{
   uint64_t hi = Rng()();
   uint64_t lo = Rng()();
   hi = (hi & ~0xF000ull) | 0x4000ull;                 // version 4
   lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48); // RFC 4122 variant
   char buf[40];
   std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                 static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                 static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
   return buf;
}

std::string GenerateOpId()
{
   static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
   std::string s(8, 'a');
   for (char& c : s)
      c = kChars[Rng()() % 36];
   return s;
}

} // namespace Kernix::StringUtil
