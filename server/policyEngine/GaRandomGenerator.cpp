#include "server/policyEngine/GaRandomGenerator.h"

#include "platform/kernix/Exception.h"

#include <boost/random/exponential_distribution.hpp>

#include <limits>

namespace Tav::PolicyEngine {

int32_t GaRandomGenerator::UniformInt(int32_t a, int32_t b)
{
   uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(b) - a) + 1;
   uint32_t draw = _twister();
   if (range == (uint64_t(1) << 32)) {
      return static_cast<int32_t>(static_cast<int64_t>(a) + draw);
   }
   return static_cast<int32_t>(static_cast<int64_t>(a) + static_cast<int64_t>(draw % range));
}

double GaRandomGenerator::UniformReal(double a, double b)
{
   constexpr double kScale = 1.0 / 4294967296.0;
   if (b / 2 - a / 2 > std::numeric_limits<double>::max() / 2) {
      // The width itself would overflow: draw in half the range.
      return 2 * UniformReal(a / 2, b / 2);
   }
   for (;;) {
      double r = static_cast<double>(_twister()) * kScale * (b - a) + a;
      if (r < b) {
         return r;
      }
   }
}

double GaRandomGenerator::Exponential(double lambda)
{
   boost::random::exponential_distribution<double> unit(1.0);
   return unit(_twister) / lambda;
}

size_t GaRandomGenerator::WeightedChoice(std::vector<double>& weights)
{
   double total = 0;
   for (double& w : weights) {
      total += w;
      w = total;
   }
   double r = UniformReal(0, total);
   for (size_t i = 0; i < weights.size(); ++i) {
      if (weights[i] > r) {
         return i;
      }
   }
   Kernix::Panic("NOT_REACHED %s:%d \n", "policyEngine/GaRandomGenerator", 138);
}

} // namespace Tav::PolicyEngine
