#include "server/policyEngine/GARunner.h"

#include "platform/kernix/Time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;

std::string Fixed2(double v)
{
   char buf[64];
   std::snprintf(buf, sizeof buf, "%.2lf", v);
   return buf;
}

} // namespace

GARunner::GARunner(Kernix::Ref<Kernix::Service::Logger> log)
   : _log(std::move(log))
{}

const Kernix::Ref<GASolution>& GARunner::Best() const
{
   size_t best = 0;
   for (size_t i = 1; i < _population.size(); ++i) {
      if (_population[i]->GetFitness() > _population[best]->GetFitness()) {
         best = i;
      }
   }
   return _population[best];
}

void GARunner::RunGeneration(GaProblem& problem)
{
   GaRandomGenerator& rng = *problem.rng;
   const int32_t size = static_cast<int32_t>(_population.size());
   for (int i = 0; i < kMutationsPerGeneration; ++i) {
      Kernix::Ref<GASolution> child = _population[rng.UniformInt(0, size - 1)]->Mutate();
      if (child) {
         _population.push_back(std::move(child));
      }
   }
   if (size >= 2) {
      for (int k = 0; k < kCrossoversPerGeneration; ++k) {
         int32_t i = rng.UniformInt(0, size - 1);
         int32_t j = rng.UniformInt(0, size - 2);
         if (j >= i) {
            ++j;
         }
         _population.push_back(_population[i]->Crossover(*_population[j]));
      }
   }
   if (_population.size() > static_cast<size_t>(kPopulation)) {
      std::nth_element(_population.begin(), _population.begin() + kPopulation, _population.end(),
                       [](const Kernix::Ref<GASolution>& a, const Kernix::Ref<GASolution>& b) {
                          return a->GetFitness() > b->GetFitness();
                       });
      _population.resize(kPopulation);
   }
}

Kernix::Ref<GASolution> GARunner::RunSubproblem(const std::vector<GroupSchedulingState>& groups, uint32_t now,
                                                uint32_t horizon, double maxBandwidth, double bandwidthScale)
{
   _problems.push_back(std::make_unique<GaProblem>(groups, now, horizon, maxBandwidth, bandwidthScale));
   GaProblem& problem = *_problems.back();
   ++_lastSubproblems;
   Population fresh;
   fresh.reserve(kPopulation + kMutationsPerGeneration + kCrossoversPerGeneration);
   // The naive plan is always one of the candidates, so the search starts
   // from what the scheduler would do without it and, the fittest being
   // kept, never ends below it.
   fresh.push_back(GASolution::CreateNaive(&problem));
   for (int i = 1; i < kPopulation; ++i) {
      fresh.push_back(GASolution::CreateRandom(&problem));
   }
   _population = std::move(fresh);

   const uint64_t started = Kernix::System::GetMonotonicTime();
   double baseline = Best()->GetFitness();
   for (int generation = 1; generation <= kMaxGenerations; ++generation) {
      RunGeneration(problem);
      if (generation % 500 == 0) {
         double best = Best()->GetFitness();
         double increase = 100 * best / baseline - 100;
         _log->Log(Logger::LEVEL_VERBOSE, "GARunner: Iteration=%1  Best fitness=%2 (%3%% increase)", generation, best,
                   increase);
         if (increase < 0.5) {
            break;
         }
         baseline = best;
      }
      if (generation % 8 == 0 && Kernix::System::GetMonotonicTime() - started > kSubproblemTimeUs) {
         _log->Log(Logger::LEVEL_VERBOSE, "GARunner: Time expired at iteration %1", generation);
         break;
      }
   }
   Kernix::Ref<GASolution> best = Best();
   _log->Log(Logger::LEVEL_VERBOSE, "GARunner: Subproblem finished. Max bandwidth used: %1",
             Fixed2(best->GetPeakBandwidth()));
   return best;
}

Kernix::Ref<ReplicationSchedule> GARunner::Run(const std::vector<GroupSchedulingState>& groups, uint32_t now,
                                               uint32_t horizon, double maxBandwidth)
{
   _lastSubproblems = 0;
   if (groups.empty()) {
      return Kernix::Ref<ReplicationSchedule>(new ReplicationSchedule({}, now));
   }
   double lo = 0.5 / maxBandwidth;
   const double threshold = maxBandwidth + 1e-07;
   // Within the maximum the naive plan misses only what no plan can avoid:
   // each replica starts as late as its deadline allows, or as early as it
   // may once that is already too late. No search can better it.
   _problems.push_back(std::make_unique<GaProblem>(groups, now, horizon, maxBandwidth, lo));
   Kernix::Ref<GASolution> naive = GASolution::CreateNaive(_problems.back().get())->PrunedCopy();
   Kernix::Ref<GASolution> result;
   if (naive->GetPeakBandwidth() < threshold) {
      _log->Log(Logger::LEVEL_VERBOSE, "GARunner: The naive plan needs no search. Max bandwidth used: %1",
                Fixed2(naive->GetPeakBandwidth()));
      result = naive;
   } else {
      result = Search(groups, now, horizon, maxBandwidth);
   }
   Kernix::Ref<GASolution> pruned = result == naive ? naive : result->PrunedCopy();
   // The search weighs bandwidth against lateness; what the scheduler is
   // judged by is the replicas it cannot run in time, or not within the
   // maximum. The plan it could have taken without searching is never
   // bettered by one that misses more.
   if (naive->CountMisses().Total() < pruned->CountMisses().Total()) {
      _log->Log(Logger::LEVEL_VERBOSE, "GARunner: The naive plan misses fewer RPOs than the search's (%1 against %2)",
                naive->CountMisses().Total(), pruned->CountMisses().Total());
      pruned = naive;
   }
   Kernix::Ref<ReplicationSchedule> schedule(new ReplicationSchedule(pruned->ToEntries(groups), now));
   pruned = nullptr;
   result = nullptr;
   naive = nullptr;
   _population.clear();
   _problems.clear();
   return schedule;
}

Kernix::Ref<GASolution> GARunner::Search(const std::vector<GroupSchedulingState>& groups, uint32_t now,
                                         uint32_t horizon, double maxBandwidth)
{
   double lo = 0.5 / maxBandwidth;
   const double threshold = maxBandwidth + 1e-07;
   Kernix::Ref<GASolution> result = RunSubproblem(groups, now, horizon, maxBandwidth, lo);
   if (!(result->GetPeakBandwidth() < threshold)) {
      // Even a light weight of bandwidth overshoots: search for the weight.
      double f0 = GASolution::CreateEmpty(_problems.back().get())->GetFitness();
      double hi = 1 / (f0 * maxBandwidth);
      Kernix::Ref<GASolution> candidate;
      Kernix::Ref<GASolution> last;
      for (int round = 1; round <= 10; ++round) {
         double mid = std::sqrt(lo * hi);
         _log->Log(Logger::LEVEL_VERBOSE, "GARunner: Running the algorithm with bandwidthScale=%1", mid);
         last = RunSubproblem(groups, now, horizon, maxBandwidth, mid);
         if (last->GetPeakBandwidth() < threshold) {
            candidate = last;
            hi = mid;
         } else {
            lo = mid;
         }
         if (candidate && hi / lo < 1.1000001) {
            break;
         }
      }
      // Without a schedule within the maximum, the one that weighed
      // bandwidth heaviest is the closest.
      result = candidate ? candidate : last;
      _log->Log(Logger::LEVEL_INFO, "GARunner: Exponential binary search finished. Max bandwidth used: %1",
                Fixed2(result->GetPeakBandwidth()));
   }
   return result;
}

} // namespace Tav::PolicyEngine
