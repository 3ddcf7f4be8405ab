// Estimators: small predictors of a group's next replica duration and
// bandwidth, fed with the measured value of every finished replica.
//
// No lock: the owner (the replication scheduler) calls them from its own
// work queue and scheduling thread under its mutex. Only the reference count
// is atomic.
#pragma once

#include "platform/kernix/Object.h"

#include <cstdint>
#include <list>

namespace Tav::PolicyEngine {

class Estimator : public Kernix::Shared<Estimator> {
public:
   virtual ~Estimator() = default;
   virtual void AddValue(double x) = 0;
   virtual double GetEstimate() = 0;
};

// Keeps the last n values, oldest first.
class LastValuesEstimator : public Estimator {
public:
   explicit LastValuesEstimator(int32_t n)
      : _n(n)
   {}
   void AddValue(double x) override;

protected:
   std::list<double> _values;
   int32_t _n;
};

// The largest of the kept values; negative infinity when none is kept. A NaN
// never replaces an earlier value.
class MaximumEstimator : public LastValuesEstimator {
public:
   using LastValuesEstimator::LastValuesEstimator;
   double GetEstimate() override;
};

// value = x * alpha + (1 - alpha) * value; NaN until the first value (and
// after a NaN value, so the next value is taken as it is).
class ExponentialDecayEstimator : public Estimator {
public:
   explicit ExponentialDecayEstimator(double alpha);
   void AddValue(double x) override;
   double GetEstimate() override { return _value; }

private:
   double _alpha;
   double _value;
};

// Passes values to the inner estimator and scales its estimate.
class ScaleEstimator : public Estimator {
public:
   ScaleEstimator(Kernix::Ref<Estimator> inner, double factor)
      : _inner(std::move(inner)),
        _factor(factor)
   {}
   void AddValue(double x) override { _inner->AddValue(x); }
   double GetEstimate() override { return _inner->GetEstimate() * _factor; }

private:
   Kernix::Ref<Estimator> _inner;
   double _factor;
};

Kernix::Ref<Estimator> CreateMaximumEstimator(uint32_t n);
Kernix::Ref<Estimator> CreateExponentialDecayEstimator(double alpha);
Kernix::Ref<Estimator> CreateScaleEstimator(Kernix::Ref<Estimator> inner, double factor);

} // namespace Tav::PolicyEngine
