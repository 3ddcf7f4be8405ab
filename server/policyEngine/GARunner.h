// GARunner: the genetic scheduling algorithm. Searches for the start times
// of every replica of every group within a horizon so that the RPOs are met
// while the combined bandwidth of overlapping replicas stays low, and finds,
// by an exponential binary search, the smallest weight of bandwidth in the
// fitness whose best schedule stays within the maximum bandwidth.
//
// Idle between runs: a run creates its problem records and populations and
// releases all of them before it returns, so the schedule it returns holds
// nothing of the algorithm. Single-threaded: the genetic engine calls Run on
// the scheduler's work queue only.
#pragma once

#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"
#include "server/policyEngine/GaSolution.h"
#include "server/policyEngine/ReplicationPolicyEngine.h"
#include "server/policyEngine/ReplicationSchedule.h"

#include <functional>
#include <memory>
#include <vector>

namespace Tav::PolicyEngine {

class GARunner : public Kernix::Shared<GARunner> {
public:
   static constexpr int kPopulation = 300;
   static constexpr int kMutationsPerGeneration = 300;
   static constexpr int kCrossoversPerGeneration = 20;
   static constexpr int kMaxGenerations = 10000;
   static constexpr uint64_t kSubproblemTimeUs = 10000000;

   explicit GARunner(Kernix::Ref<Kernix::Service::Logger> log);

   // A new schedule of every planned start, created at now; an empty one for
   // no group. Never fails.
   Kernix::Ref<ReplicationSchedule> Run(const std::vector<GroupSchedulingState>& groups, uint32_t now, uint32_t horizon,
                                        double maxBandwidth);

   // The number of subproblems the last run solved (for tests and the
   // benchmark); none when the naive plan needed no search.
   int GetLastSubproblemCount() const { return _lastSubproblems; }

private:
   using Population = std::vector<Kernix::Ref<GASolution>>;

   Kernix::Ref<GASolution> RunSubproblem(const std::vector<GroupSchedulingState>& groups, uint32_t now,
                                         uint32_t horizon, double maxBandwidth, double bandwidthScale);
   // The search of the weight of bandwidth: the best solution of the
   // lightest weight whose best stays within the maximum.
   Kernix::Ref<GASolution> Search(const std::vector<GroupSchedulingState>& groups, uint32_t now, uint32_t horizon,
                                  double maxBandwidth);
   void RunGeneration(GaProblem& problem);
   const Kernix::Ref<GASolution>& Best() const;

   Kernix::Ref<Kernix::Service::Logger> _log;
   Population _population;
   std::vector<std::unique_ptr<GaProblem>> _problems;
   int _lastSubproblems = 0;
};

} // namespace Tav::PolicyEngine
