#include "platform/helpers/Strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {

char* Selva_Duplicate(const char* s) { return s ? strdup(s) : nullptr; }

char* Qix_SafeVasprintf(const char* fmt, va_list ap)
{
   char* out = nullptr;
   if (vasprintf(&out, fmt, ap) < 0)
      return nullptr;
   return out;
}

char* Qix_SafeAsprintf(const char* fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char* r = Qix_SafeVasprintf(fmt, ap);
   va_end(ap);
   return r;
}

int Virel_IsValidUtf8(const char* s)
{
   auto* p = reinterpret_cast<const unsigned char*>(s);
   while (*p) {
      unsigned c = *p;
      int n;
      unsigned cp;
      if (c < 0x80) {
         ++p;
         continue;
      } else if ((c & 0xe0) == 0xc0) {
         n = 1;
         cp = c & 0x1f;
      } else if ((c & 0xf0) == 0xe0) {
         n = 2;
         cp = c & 0x0f;
      } else if ((c & 0xf8) == 0xf0) {
         n = 3;
         cp = c & 0x07;
      } else {
         return 0;
      }
      for (int i = 1; i <= n; ++i) {
         if ((p[i] & 0xc0) != 0x80)
            return 0;
         cp = (cp << 6) | (p[i] & 0x3f);
      }
      static const unsigned kMin[4] = {0, 0x80, 0x800, 0x10000};
      if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
         return 0;
      p += n + 1;
   }
   return 1;
}

int Virel_CurrentToUtf8(const char* in, char** out)
{
   *out = nullptr;
   if (!in || !Virel_IsValidUtf8(in))
      return 0;
   *out = strdup(in);
   return *out != nullptr;
}

int Virel_JsonEscape(const char* in, char** out)
{
   *out = nullptr;
   if (!in || !Virel_IsValidUtf8(in))
      return 0;
   std::string r;
   for (const char* p = in; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      switch (c) {
         case '"': r += "\\\""; break;
         case '\\': r += "\\\\"; break;
         case '\b': r += "\\b"; break;
         case '\f': r += "\\f"; break;
         case '\n': r += "\\n"; break;
         case '\r': r += "\\r"; break;
         case '\t': r += "\\t"; break;
         default:
            if (c < 0x20) {
               char buf[8];
               std::snprintf(buf, sizeof buf, "\\u%04x", c);
               r += buf;
            } else {
               r += static_cast<char>(c);
            }
      }
   }
   *out = strdup(r.c_str());
   return *out != nullptr;
}

} // extern "C"
