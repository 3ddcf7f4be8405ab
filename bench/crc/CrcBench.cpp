// The frame checksum (Sovo32_Compute) against a single dependent chain of
// crc32 instructions, 8 bytes at a time, over the same bytes in the same run.
// The single chain is kept here only as the yardstick. It is called straight,
// not through the library's dispatch, so the shortest sizes also show the
// cost of that call.
//
// Each size is checksummed from a buffer that stays in cache (a received
// frame has just been copied there), alternating the two sides and keeping
// each side's best of several passes, so that a busy machine slows both.
// Sizes start at offset 3 in the buffer, as a payload behind a header may.
//
// Usage: bench_crc [size ...]   (default: 56 512 4096 34816 131072 131075)
// One line per size with both rates in GB/s; the last line is
// "ratio fast-vs-single: X", single-chain time over Sovo32_Compute time for a
// pass of frames of 4 KiB, 34 KiB and 128 KiB payloads each behind its
// 56-byte header, as the wire checksums them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/helpers/Sovo32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t SingleChain(uint32_t seed, const void* data, size_t n)
{
   const auto* p = static_cast<const uint8_t*>(data);
   uint64_t c = ~seed;
   while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      c = _mm_crc32_u64(c, w);
      p += 8;
      n -= 8;
   }
   uint32_t c32 = static_cast<uint32_t>(c);
   while (n--)
      c32 = _mm_crc32_u8(c32, *p++);
   return ~c32;
}
#else
uint32_t SingleChain(uint32_t seed, const void* data, size_t n) { return Sovo32_ComputeSoftware(seed, data, n); }
#endif

using CrcFn = uint32_t (*)(uint32_t, const void*, size_t);

struct Side {
   CrcFn fn;
   double best = 1e30;
};

volatile uint32_t gSink;

double TimeOnce(CrcFn fn, const uint8_t* buf, const std::vector<size_t>& sizes, bool framed, size_t reps)
{
   // Each call continues from the one before, so that calls cannot overlap
   // and each is timed from its first byte to its result.
   uint32_t acc = 0;
   const auto t0 = Clock::now();
   for (size_t r = 0; r < reps; ++r) {
      for (size_t n : sizes) {
         if (framed)
            acc = fn(acc, buf, 56);
         acc = fn(acc, buf + 3, n);
      }
   }
   const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
   gSink = acc;
   return secs / static_cast<double>(reps);
}

// Returns {single, fast} seconds per pass.
std::pair<double, double> Measure(const uint8_t* buf, const std::vector<size_t>& sizes, bool framed)
{
   size_t bytes = 0;
   for (size_t n : sizes)
      bytes += n;
   // About 10 ms of work per timed pass on the slower side.
   const size_t reps = std::max<size_t>(1, (size_t(4) << 20) / std::max<size_t>(bytes, 1));
   Side single{&SingleChain}, fast{&Sovo32_Compute};
   for (int pass = 0; pass < 9; ++pass) {
      for (Side* s : {&single, &fast})
         s->best = std::min(s->best, TimeOnce(s->fn, buf, sizes, framed, reps));
   }
   return {single.best, fast.best};
}

} // namespace

int main(int argc, char** argv)
{
   Sovo32_Init();
   std::vector<size_t> sizes;
   for (int i = 1; i < argc; ++i)
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
   if (sizes.empty())
      sizes = {56, 512, 4096, 34816, 131072, 131075};
   size_t largest = 131072 + 56;
   for (size_t n : sizes)
      largest = std::max(largest, n);
   std::vector<uint8_t> buf(largest + 8);
   std::mt19937 rng(1);
   for (auto& b : buf)
      b = static_cast<uint8_t>(rng());

   for (size_t n : sizes) {
      if (Sovo32_Compute(0, buf.data() + 3, n) != SingleChain(0, buf.data() + 3, n)) {
         std::fprintf(stderr, "crc: the two sides differ at %zu bytes\n", n);
         return 1;
      }
   }
   std::printf("crc32 instruction: %s\n", Sovo32_HasCrc32Instruction() ? "used" : "not used");
   for (size_t n : sizes) {
      const auto [single, fast] = Measure(buf.data(), {n}, false);
      std::printf("%8zu bytes: single %6.2f GB/s  fast %6.2f GB/s  ratio %.2f\n", n, double(n) / single / 1e9,
                  double(n) / fast / 1e9, single / fast);
   }
   const auto [single, fast] = Measure(buf.data(), {4096, 34816, 131072}, true);
   std::printf("ratio fast-vs-single: %.2f\n", single / fast);
   return 0;
}
