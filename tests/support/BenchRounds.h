// How many rounds a benchmark runs: TAVD_BENCH_ROUNDS, 1 to 10, by default 3.
#pragma once

#include <cstdlib>
#include <optional>

namespace TavTest {

// Empty when the variable is set to anything but a number from 1 to 10.
inline std::optional<unsigned> BenchRounds()
{
   const char* e = std::getenv("TAVD_BENCH_ROUNDS");
   if (e == nullptr) {
      return 3u;
   }
   char* end = nullptr;
   const unsigned long n = std::strtoul(e, &end, 10);
   if (end == e || *end != '\0' || n < 1 || n > 10) {
      return std::nullopt;
   }
   return static_cast<unsigned>(n);
}

} // namespace TavTest
