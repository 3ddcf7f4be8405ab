#include "platform/helpers/Sovo32.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

struct Tables {
   uint32_t t[8][256];
   Tables()
   {
      for (uint32_t i = 0; i < 256; ++i) {
         uint32_t c = i;
         for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
         t[0][i] = c;
      }
      for (uint32_t i = 0; i < 256; ++i)
         for (int s = 1; s < 8; ++s)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
   }
};

const Tables& GetTables()
{
   static const Tables tables;
   return tables;
}

uint32_t SoftwareCrc(uint32_t crc, const uint8_t* p, size_t n)
{
   const Tables& tb = GetTables();
   while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= crc;
      crc = tb.t[7][w & 0xff] ^ tb.t[6][(w >> 8) & 0xff] ^ tb.t[5][(w >> 16) & 0xff] ^ tb.t[4][(w >> 24) & 0xff] ^
            tb.t[3][(w >> 32) & 0xff] ^ tb.t[2][(w >> 40) & 0xff] ^ tb.t[1][(w >> 48) & 0xff] ^ tb.t[0][w >> 56];
      p += 8;
      n -= 8;
   }
   while (n--)
      crc = (crc >> 8) ^ tb.t[0][(crc ^ *p++) & 0xff];
   return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t HardwareCrc(uint32_t crc, const uint8_t* p, size_t n)
{
   uint64_t c = crc;
   while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      c = __builtin_ia32_crc32di(c, w);
      p += 8;
      n -= 8;
   }
   uint32_t c32 = static_cast<uint32_t>(c);
   while (n--)
      c32 = __builtin_ia32_crc32qi(c32, *p++);
   return c32;
}

bool CpuHasCrc32() { return __builtin_cpu_supports("sse4.2"); }
#else
uint32_t HardwareCrc(uint32_t crc, const uint8_t* p, size_t n) { return SoftwareCrc(crc, p, n); }
bool CpuHasCrc32() { return false; }
#endif

using CrcFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
std::atomic<CrcFn> gImpl{nullptr};

CrcFn Choose()
{
   CrcFn fn = CpuHasCrc32() ? &HardwareCrc : &SoftwareCrc;
   gImpl.store(fn, std::memory_order_relaxed);
   return fn;
}

} // namespace

extern "C" void Sovo32_Init(void) { Choose(); }

extern "C" int Sovo32_HasCrc32Instruction(void)
{
   CrcFn fn = gImpl.load(std::memory_order_relaxed);
   if (!fn)
      fn = Choose();
   return fn == &HardwareCrc && CpuHasCrc32();
}

extern "C" uint32_t Sovo32_Compute(uint32_t seed, const void* data, size_t len)
{
   CrcFn fn = gImpl.load(std::memory_order_relaxed);
   if (!fn)
      fn = Choose();
   if (len == 0)
      return seed;
   return ~fn(~seed, static_cast<const uint8_t*>(data), len);
}

// Exposed for tests so both paths can be compared on any machine.
extern "C" uint32_t Sovo32_ComputeSoftware(uint32_t seed, const void* data, size_t len)
{
   if (len == 0)
      return seed;
   return ~SoftwareCrc(~seed, static_cast<const uint8_t*>(data), len);
}
