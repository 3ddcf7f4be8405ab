#include "platform/helpers/Moxa.h"

#include <cstdio>

namespace {
int Hex(char c)
{
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   return -1;
}
} // namespace

extern "C" {

int Moxa_ConvertPackedToBin(const char* packed, uint8_t bin[16])
{
   if (!packed)
      return 0;
   uint8_t out[16];
   int n = 0;
   const char* p = packed;
   while (*p) {
      if (*p == ' ' || *p == '-') {
         ++p;
         continue;
      }
      int h = Hex(p[0]);
      int l = h < 0 ? -1 : Hex(p[1]);
      if (h < 0 || l < 0 || n == 16)
         return 0;
      out[n++] = static_cast<uint8_t>(h * 16 + l);
      p += 2;
   }
   if (n != 16)
      return 0;
   for (int i = 0; i < 16; ++i)
      bin[i] = out[i];
   return 1;
}

int Moxa_PackText(const char* packed, char out[37])
{
   uint8_t b[16];
   if (!Moxa_ConvertPackedToBin(packed, b))
      return 0;
   std::snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return 1;
}

void Moxa_BinToPacked(const uint8_t b[16], char out[48])
{
   char* p = out;
   for (int i = 0; i < 16; ++i) {
      p += std::snprintf(p, 4, "%02x", b[i]);
      if (i == 7)
         *p++ = '-';
      else if (i != 15)
         *p++ = ' ';
   }
   *p = '\0';
}

} // extern "C"
