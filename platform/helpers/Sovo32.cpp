#include "platform/helpers/Sovo32.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
__attribute__((target("sse4.2"))) inline uint32_t ChainCrc(uint32_t crc, const uint8_t* p, size_t n)
{
   uint64_t c = crc;
   while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      c = _mm_crc32_u64(c, w);
      p += 8;
      n -= 8;
   }
   uint32_t c32 = static_cast<uint32_t>(c);
   if (n & 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      c32 = _mm_crc32_u32(c32, w);
      p += 4;
   }
   if (n & 2) {
      uint16_t w;
      std::memcpy(&w, p, 2);
      c32 = _mm_crc32_u16(c32, w);
      p += 2;
   }
   if (n & 1)
      c32 = _mm_crc32_u8(c32, *p);
   return c32;
}

// One chain of crc32 instructions waits three cycles for each word, while the
// processor can start one every cycle: long inputs are cut into three adjacent
// blocks checksummed side by side, and the three values are joined by moving
// each one past the bytes that follow it.
//
// The register is linear: crc(r, A B) = crc(r, A) * x^(8|B|) ^ crc(0, B) mod P.
// A carry-less product of two reflected 32-bit values is the product times x,
// and crc32 of a 64-bit word from 0 multiplies it by x^32 and reduces it; so
// moving c past m bytes is crc32(0, clmul(c, x^(8m - 33) mod P)).
constexpr size_t kMaxBlockWords = 512;     // 4 KiB per chain and round
constexpr size_t kThreeChainMinBytes = 96; // below this the join costs more than it saves

struct ShiftTable {
   // k[j] moves a register past 8*j bytes, for j up to two blocks.
   uint32_t k[2 * kMaxBlockWords + 1];
};

constexpr uint32_t TimesX(uint32_t v) { return (v & 1) ? (v >> 1) ^ kPoly : v >> 1; }

constexpr ShiftTable MakeShiftTable()
{
   ShiftTable t{};
   uint32_t v = 1u; // x^31, which is x^(8*8 - 33)
   for (size_t j = 1; j <= 2 * kMaxBlockWords; ++j) {
      t.k[j] = v;
      for (int i = 0; i < 64; ++i)
         v = TimesX(v);
   }
   return t;
}

constexpr ShiftTable kShift = MakeShiftTable();

// crc32(0, clmul(a, ka) ^ clmul(b, kb)): both moves share one reduction.
__attribute__((target("sse4.2,pclmul"))) inline uint32_t MoveAndJoin(uint32_t a, uint32_t ka, uint32_t b, uint32_t kb)
{
   const __m128i pa =
      _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(ka)), 0x00);
   const __m128i pb =
      _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(b)), _mm_cvtsi32_si128(static_cast<int>(kb)), 0x00);
   return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(pa, pb)))));
}

struct Progress {
   const uint8_t* p;
   uint32_t crc;
};

// Runs rounds of three chains while at least kThreeChainMinBytes are left
// before end. Kept out of line so that short inputs do not pay for its
// registers.
__attribute__((target("sse4.2,pclmul"), noinline)) Progress ThreeChainRounds(uint32_t crc, const uint8_t* p,
                                                                             const uint8_t* end)
{
   size_t n = static_cast<size_t>(end - p);
   while (n >= kThreeChainMinBytes) {
      const size_t words = std::min(n / 24, kMaxBlockWords);
      const size_t block = words * 8;
      const uint8_t* p1 = p + block;
      const uint8_t* p2 = p1 + block;
      uint64_t c0 = crc, c1 = 0, c2 = 0;
      for (size_t i = 0; i < block; i += 8) {
         uint64_t w0, w1, w2;
         std::memcpy(&w0, p + i, 8);
         std::memcpy(&w1, p1 + i, 8);
         std::memcpy(&w2, p2 + i, 8);
         c0 = _mm_crc32_u64(c0, w0);
         c1 = _mm_crc32_u64(c1, w1);
         c2 = _mm_crc32_u64(c2, w2);
      }
      crc = MoveAndJoin(static_cast<uint32_t>(c0), kShift.k[2 * words], static_cast<uint32_t>(c1), kShift.k[words]) ^
            static_cast<uint32_t>(c2);
      p += 3 * block;
      n -= 3 * block;
   }
   return {p, crc};
}

__attribute__((target("sse4.2,pclmul"))) uint32_t ThreeChainCrc(uint32_t crc, const uint8_t* p, size_t n)
{
   if (n >= kThreeChainMinBytes) {
      const uint8_t* end = p + n;
      const Progress done = ThreeChainRounds(crc, p, end);
      crc = done.crc;
      p = done.p;
      n = static_cast<size_t>(end - p);
   }
   return ChainCrc(crc, p, n);
}

bool CpuHasCrc32() { return __builtin_cpu_supports("sse4.2"); }
bool CpuHasClmul() { return __builtin_cpu_supports("pclmul"); }
#else
uint32_t ChainCrc(uint32_t crc, const uint8_t* p, size_t n) { return SoftwareCrc(crc, p, n); }
uint32_t ThreeChainCrc(uint32_t crc, const uint8_t* p, size_t n) { return SoftwareCrc(crc, p, n); }
bool CpuHasCrc32() { return false; }
bool CpuHasClmul() { return false; }
#endif

using CrcFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
std::atomic<CrcFn> gImpl{nullptr};

CrcFn Choose()
{
   CrcFn fn = !CpuHasCrc32() ? &SoftwareCrc : CpuHasClmul() ? &ThreeChainCrc : &ChainCrc;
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
   return fn != &SoftwareCrc && CpuHasCrc32();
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
