#include "server/policyEngine/Estimator.h"

#include <cmath>
#include <limits>

namespace Tav::PolicyEngine {

void LastValuesEstimator::AddValue(double x)
{
   _values.push_back(x);
   if (static_cast<int64_t>(_values.size()) > _n) {
      _values.pop_front();
   }
}

double MaximumEstimator::GetEstimate()
{
   double best = -std::numeric_limits<double>::infinity();
   bool first = true;
   for (double v : _values) {
      // The oldest value is taken as it is (even a NaN); later ones only when
      // strictly greater, which a NaN never is.
      if (first || v > best) {
         best = v;
      }
      first = false;
   }
   return best;
}

ExponentialDecayEstimator::ExponentialDecayEstimator(double alpha)
   : _alpha(alpha),
     _value(std::numeric_limits<double>::quiet_NaN())
{}

void ExponentialDecayEstimator::AddValue(double x)
{
   if (std::isnan(_value)) {
      _value = x;
   } else {
      _value = x * _alpha + (1 - _alpha) * _value;
   }
}

Kernix::Ref<Estimator> CreateMaximumEstimator(uint32_t n)
{
   return Kernix::Ref<Estimator>(new MaximumEstimator(static_cast<int32_t>(n)));
}

Kernix::Ref<Estimator> CreateExponentialDecayEstimator(double alpha)
{
   return Kernix::Ref<Estimator>(new ExponentialDecayEstimator(alpha));
}

Kernix::Ref<Estimator> CreateScaleEstimator(Kernix::Ref<Estimator> inner, double factor)
{
   return Kernix::Ref<Estimator>(new ScaleEstimator(std::move(inner), factor));
}

} // namespace Tav::PolicyEngine
