// GaRandomGenerator: the one source of randomness of a genetic scheduling
// run, a 32-bit Mersenne Twister seeded with its standard seed 5489, so that
// the same inputs always give the same schedule.
//
// Not thread-safe: a run is single-threaded.
#pragma once

#include "platform/kernix/Object.h"

#include <cstdint>
#include <random>
#include <vector>

namespace Tav::PolicyEngine {

class GaRandomGenerator : public Kernix::Shared<GaRandomGenerator> {
public:
   static constexpr uint32_t kSeed = 5489u;

   GaRandomGenerator()
      : _twister(kSeed)
   {}

   // Uniform in [a, b]. REQUIRES: a <= b.
   int32_t UniformInt(int32_t a, int32_t b);
   // Uniform in [a, b). REQUIRES: a < b.
   double UniformReal(double a, double b);
   // Exponential with rate lambda (mean 1 / lambda).
   double Exponential(double lambda);
   // Replaces weights by their prefix sums and returns an index drawn with
   // probability proportional to its weight. REQUIRES: non-negative weights
   // with a positive total.
   size_t WeightedChoice(std::vector<double>& weights);

private:
   std::mt19937 _twister;
};

} // namespace Tav::PolicyEngine
