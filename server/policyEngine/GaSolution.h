// GASolution: one candidate of the genetic scheduling algorithm: for every
// group the ascending list of its planned replica starts within the horizon,
// with its fitness and a per-bucket cache of the combined bandwidth, so that
// a child recomputes only what its operator changed.
//
// Times are signed seconds relative to the computation's now (0 is now). A
// replica that starts at s occupies (s, s + d]; a running replica occupies
// (last - now, last - now + d].
//
// Invariants of every start list, which every operator keeps:
//  - ascending, each start at least 0;
//  - for a group in progress, the first start is after the running
//    replica's end;
//  - consecutive starts are at least d + 1 apart;
//  - every start s has s + d < H.
//
// A solution points to its problem record without owning it: the runner
// keeps every problem record until its run ends. Single-threaded; the
// reference counts are atomic, the shared start lists are never changed once
// built.
#pragma once

#include "platform/kernix/Object.h"
#include "server/policyEngine/GaRandomGenerator.h"
#include "server/policyEngine/ReplicationPolicyEngine.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tav::PolicyEngine {

// One subproblem of a run: the groups and the balance between meeting RPOs
// and saving bandwidth.
struct GaProblem {
   struct Group {
      int32_t rpo = 0;
      bool inProgress = false;
      int32_t last = 0; // last start - now
      int32_t d = 1;    // estimated duration
      double bw = 0;    // estimated bandwidth, MB/s

      // End of the running replica (meaningful when in progress).
      int32_t RunningEnd() const { return last + d; }
      // The earliest start the first replica may have.
      int32_t EarliestStart() const { return inProgress ? std::max(RunningEnd() + 1, 0) : 0; }
   };

   static constexpr int kBuckets = 100;

   GaProblem(const std::vector<GroupSchedulingState>& groups, uint32_t now, uint32_t horizon, double maxBandwidth,
             double bandwidthScale);

   int32_t n;
   std::vector<Group> groups;
   double maxBandwidth;
   uint32_t now;
   uint32_t horizon; // H
   double bandwidthScale;
   int32_t p = 8; // bandwidth exponent
   int32_t q = 8; // RPO exponent
   Kernix::Ref<GaRandomGenerator> rng;

   // bucketFirst[b] is the first second of bucket b; bucketFirst[100] = H + 1.
   std::array<int32_t, kBuckets + 1> bucketFirst;
   int BucketOf(int32_t t) const;
};

class GASolution : public Kernix::Shared<GASolution> {
public:
   using Starts = std::vector<int32_t>;
   using StartsRef = std::shared_ptr<const Starts>;

   enum MutationKind { ADD = 0, REMOVE = 1, MOVE = 2, ALIGN = 3, PRUNE = 4, SHIFT_LEFT = 5, MUTATION_KINDS = 6 };

   // A random solution, its fitness computed.
   static Kernix::Ref<GASolution> CreateRandom(GaProblem* problem);
   // A solution with no replica for any group, its fitness computed.
   static Kernix::Ref<GASolution> CreateEmpty(GaProblem* problem);
   // Every start the naive rule would make within the horizon, replayed as
   // the scheduler runs it: each replica as late as its group's RPO allows
   // once the one before it has ended, or as early as it may when that is
   // already too late. Its fitness computed.
   static Kernix::Ref<GASolution> CreateNaive(GaProblem* problem);
   // A solution with the given start lists (one per group), its fitness
   // computed. REQUIRES: the lists keep the invariants.
   static Kernix::Ref<GASolution> CreateFrom(GaProblem* problem, const std::vector<Starts>& starts);

   virtual ~GASolution() = default;
   virtual std::string ToString() const;

   // A mutated child, or null when the drawn mutation changes nothing.
   Kernix::Ref<GASolution> Mutate() const;
   // The mutation of one kind applied to one group (also for tests).
   Kernix::Ref<GASolution> Mutate(int kind, int32_t group) const;
   // A child of a (this) and b by a drawn crossover, its fitness computed.
   Kernix::Ref<GASolution> Crossover(const GASolution& b) const;
   // A copy with every group's redundant replicas removed, fitness computed.
   Kernix::Ref<GASolution> PrunedCopy() const;

   // Schedule entries (now + s, id) of every planned start, sorted by time.
   std::vector<ScheduleEntry> ToEntries(const std::vector<GroupSchedulingState>& groups) const;

   // How a plan fares within the horizon. An RPO miss is a replica that ends
   // after its group's deadline or a deadline that passes with no replica; a
   // cap violation is a start that takes the combined bandwidth of
   // overlapping replicas (the running ones included) over the maximum, a
   // replica the scheduler would have to hold back.
   struct Misses {
      int rpo = 0;
      int cap = 0;
      int Total() const { return rpo + cap; }
   };
   Misses CountMisses() const;

   const Starts& GetStarts(int32_t g) const { return *_schedule[g]; }
   double GetFitness() const { return _fitness; }
   double GetPeakBandwidth() const { return _peak; }
   double GetPenaltySum() const { return _penaltySum; }
   GaProblem* GetProblem() const { return _problem; }

   // Recomputes the invalid buckets and penalties, then the fitness.
   void UpdateFitness();

private:
   struct Bucket {
      bool valid = false;
      double energy = 0;
      double endBw = 0;
      double peak = 0;
   };

   explicit GASolution(GaProblem* problem);
   GASolution(const GASolution& o) = default;

   void SetStarts(int32_t g, Starts starts);
   void Invalidate(int32_t from, int32_t to);
   void InvalidateReplica(int32_t g, int32_t s);
   double Penalty(int32_t g) const;
   void SweepBuckets();
   // The free window [lo, hi] of replica j of group g.
   void Window(int32_t g, size_t j, int32_t& lo, int32_t& hi) const;

   bool MutateAdd(int32_t g);
   bool MutateRemove(int32_t g);
   bool MutateMove(int32_t g);
   bool MutateAlign(int32_t g);
   bool MutatePrune(int32_t g);
   bool MutateShiftLeft(int32_t g);
   static bool PruneList(const GaProblem::Group& grp, uint32_t horizon, Starts& starts);

   GaProblem* _problem;
   std::vector<StartsRef> _schedule;
   std::array<Bucket, GaProblem::kBuckets> _buckets;
   std::vector<double> _penalty;
   double _fitness = -1.0;
   double _penaltySum = 0;
   double _bandwidthNorm = 0;
   double _peak = 0;
};

} // namespace Tav::PolicyEngine
