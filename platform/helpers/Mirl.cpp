#include "platform/helpers/Mirl.h"

#include <cstdlib>
#include <cstring>

namespace {

inline uint64_t WordCount(uint64_t bits) { return (bits + 63) / 64; }

// Mask of bits [lo, hi) within one word, 0 <= lo < hi <= 64.
inline uint64_t RangeMask(unsigned lo, unsigned hi)
{
   uint64_t upper = hi == 64 ? ~0ull : ((1ull << hi) - 1);
   return upper & ~((1ull << lo) - 1);
}

// First index >= from whose bit equals value, or numBits.
uint64_t FindFirst(const Mirl_Vector* v, uint64_t from, bool value)
{
   const uint64_t n = v->numBits;
   if (from >= n)
      return n;
   uint64_t wi = from / 64;
   const uint64_t wc = WordCount(n);
   uint64_t w = value ? v->words[wi] : ~v->words[wi];
   w &= ~0ull << (from % 64);
   while (true) {
      if (w) {
         uint64_t idx = wi * 64 + static_cast<uint64_t>(__builtin_ctzll(w));
         return idx < n ? idx : n;
      }
      if (++wi >= wc)
         return n;
      w = value ? v->words[wi] : ~v->words[wi];
   }
}

} // namespace

extern "C" {

Mirl_Vector* Mirl_Alloc(uint64_t numBits)
{
   auto* v = static_cast<Mirl_Vector*>(std::malloc(sizeof(Mirl_Vector)));
   if (!v)
      return nullptr;
   v->numBits = numBits;
   const uint64_t wc = WordCount(numBits);
   if (wc > SIZE_MAX / 8) {
      std::free(v);
      return nullptr;
   }
   v->words = static_cast<uint64_t*>(std::calloc(wc ? wc : 1, 8));
   if (!v->words) {
      std::free(v);
      return nullptr;
   }
   return v;
}

void Mirl_Free(Mirl_Vector* v)
{
   if (!v)
      return;
   std::free(v->words);
   std::free(v);
}

uint64_t Mirl_Length(const Mirl_Vector* v) { return v->numBits; }

void* Mirl_Storage(Mirl_Vector* v) { return v->words; }

size_t Mirl_StorageBytes(const Mirl_Vector* v) { return WordCount(v->numBits) * 8; }

void Mirl_Set(Mirl_Vector* v, uint64_t i) { v->words[i / 64] |= 1ull << (i % 64); }

void Mirl_Clear(Mirl_Vector* v, uint64_t i) { v->words[i / 64] &= ~(1ull << (i % 64)); }

int Mirl_Test(const Mirl_Vector* v, uint64_t i) { return (v->words[i / 64] >> (i % 64)) & 1; }

void Mirl_ClearAll(Mirl_Vector* v) { std::memset(v->words, 0, Mirl_StorageBytes(v)); }

void Mirl_SetExtent(Mirl_Vector* v, uint64_t start, uint64_t len, int value)
{
   if (start >= v->numBits || len == 0)
      return;
   uint64_t end = (len > v->numBits - start) ? v->numBits : start + len;
   uint64_t wi = start / 64;
   const uint64_t we = (end - 1) / 64;
   for (; wi <= we; ++wi) {
      unsigned lo = wi == start / 64 ? static_cast<unsigned>(start % 64) : 0;
      unsigned hi = wi == we ? static_cast<unsigned>((end - 1) % 64 + 1) : 64;
      uint64_t m = RangeMask(lo, hi);
      if (value)
         v->words[wi] |= m;
      else
         v->words[wi] &= ~m;
   }
}

void Mirl_SetExtentFast(Mirl_Vector* v, uint64_t start, uint64_t len) { Mirl_SetExtent(v, start, len, 1); }

int Mirl_NextBit64(const Mirl_Vector* v, uint64_t from, uint64_t* pos)
{
   uint64_t i = FindFirst(v, from, true);
   if (i >= v->numBits)
      return 0;
   *pos = i;
   return 1;
}

int Mirl_NextExtent64(const Mirl_Vector* v, uint64_t pos, int value, uint64_t* start, uint64_t* len)
{
   const bool want = value != 0;
   uint64_t s = FindFirst(v, pos, want);
   if (s >= v->numBits)
      return 0;
   uint64_t e = FindFirst(v, s, !want);
   *start = s;
   *len = e - s;
   return 1;
}

void Mirl_Merge(Mirl_Vector* dst, const Mirl_Vector* src)
{
   uint64_t bits = dst->numBits < src->numBits ? dst->numBits : src->numBits;
   uint64_t full = bits / 64;
   for (uint64_t i = 0; i < full; ++i)
      dst->words[i] |= src->words[i];
   if (bits % 64)
      dst->words[full] |= src->words[full] & RangeMask(0, static_cast<unsigned>(bits % 64));
}

uint64_t Mirl_Count(const Mirl_Vector* v)
{
   uint64_t c = 0;
   for (uint64_t i = 0, wc = WordCount(v->numBits); i < wc; ++i)
      c += static_cast<uint64_t>(__builtin_popcountll(v->words[i]));
   return c;
}

} // extern "C"
