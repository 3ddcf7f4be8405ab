/*
 * Builds, alters and scores candidate replication schedules for the genetic algorithm. A factory,
 * mutation or crossover sets the start lists, and UpdateFitness then sweeps the stale buckets,
 * recomputes the penalties marked -1 and joins both into one number, higher being better. A
 * mutated child begins with its parent's shared lists and cached results, so an operator must mark
 * stale whatever it touches, or the fitness comes out wrong. Random choices draw from the
 * problem's one generator, so reordering draws changes the resulting schedules.
 */
#include "server/policyEngine/GaSolution.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace Tav::PolicyEngine {

namespace {

double IntPow(double x, int e)
{
   double r = 1;
   for (int i = 0; i < e; ++i) {
      r *= x;
   }
   return r;
}

} // namespace

GaProblem::GaProblem(const std::vector<GroupSchedulingState>& in, uint32_t nowIn, uint32_t horizonIn,
                     double maxBandwidthIn, double scale)
   : n(static_cast<int32_t>(in.size())),
     maxBandwidth(maxBandwidthIn),
     now(nowIn),
     horizon(horizonIn),
     bandwidthScale(scale),
     rng(new GaRandomGenerator())
{
   for (const GroupSchedulingState& g : in) {
      Group grp;
      grp.rpo = g.rpo;
      grp.inProgress = g.inProgress;
      // The unsigned difference may wrap; the cast then gives a signed offset, so a last start of
      // 940 with now at 1000 becomes -60.
      grp.last = static_cast<int32_t>(static_cast<uint32_t>(g.lastStart) - now);
      grp.d = std::max(g.estimatedDuration, 1);
      grp.bw = g.estimatedBandwidth;
      groups.push_back(grp);
   }
   // Seconds 0 to H make H + 1 of them. With H = 999 each bucket holds 10 seconds; with H = 49
   // every other bucket is empty.
   int64_t w = static_cast<int64_t>(horizon) + 1;
   for (int b = 0; b <= kBuckets; ++b) {
      bucketFirst[b] = static_cast<int32_t>(w * b / kBuckets);
   }
}

// Times outside the horizon go to the nearest end bucket. The search leaves out the closing
// boundary H + 1, so a t beyond it still lands in the last bucket.
int GaProblem::BucketOf(int32_t t) const
{
   if (t < 0) {
      return 0;
   }
   // The last bucket whose first second is not after t (empty buckets share
   // their first second with the next one).
   auto it = std::upper_bound(bucketFirst.begin(), bucketFirst.end() - 1, t);
   int b = static_cast<int>(it - bucketFirst.begin()) - 1;
   return std::clamp(b, 0, kBuckets - 1);
}

// The groups begin with one shared empty list, invalid buckets and a penalty of -1, meaning not
// computed, as a real one is at least 0.
GASolution::GASolution(GaProblem* problem)
   : _problem(problem),
     _schedule(problem->n, std::make_shared<const Starts>()),
     _penalty(problem->n, -1.0)
{}

Kernix::Ref<GASolution> GASolution::CreateEmpty(GaProblem* problem)
{
   Kernix::Ref<GASolution> s(new GASolution(problem));
   s->UpdateFitness();
   return s;
}

Kernix::Ref<GASolution> GASolution::CreateFrom(GaProblem* problem, const std::vector<Starts>& starts)
{
   Kernix::Ref<GASolution> s(new GASolution(problem));
   for (int32_t g = 0; g < problem->n; ++g) {
      s->_schedule[g] = std::make_shared<const Starts>(starts[g]);
   }
   s->UpdateFitness();
   return s;
}

Kernix::Ref<GASolution> GASolution::CreateNaive(GaProblem* problem)
{
   Kernix::Ref<GASolution> s(new GASolution(problem));
   const int32_t h = static_cast<int32_t>(problem->horizon);
   for (int32_t g = 0; g < problem->n; ++g) {
      const GaProblem::Group& grp = problem->groups[g];
      Starts starts;
      int64_t prev = grp.last;
      int64_t earliest = grp.EarliestStart();
      for (;;) {
         // The latest start that still ends by the deadline, unless that is before earliest. With
         // rpo 100, d 20 and last -30 the first start is 50, ending at 70, and the next is 130.
         int64_t t = std::max(prev + grp.rpo - grp.d, earliest);
         if (t + grp.d >= h) {
            break;
         }
         starts.push_back(static_cast<int32_t>(t));
         prev = t;
         earliest = t + grp.d + 1;
      }
      s->_schedule[g] = std::make_shared<const Starts>(std::move(starts));
   }
   s->UpdateFitness();
   return s;
}

GASolution::Misses GASolution::CountMisses() const
{
   Misses m;
   const int64_t h = _problem->horizon;
   std::vector<std::pair<int64_t, double>> events; // (time, +/- bandwidth)
   double active = 0;                              // of the replicas still running at 0
   for (int32_t g = 0; g < _problem->n; ++g) {
      const GaProblem::Group& grp = _problem->groups[g];
      // At least 1, because the loops below advance the deadline by it and would not end on 0.
      const int64_t rpo = std::max(grp.rpo, 1);
      int64_t deadline = static_cast<int64_t>(grp.last) + grp.rpo;
      if (grp.inProgress && grp.RunningEnd() > 0) {
         active += grp.bw;
         events.emplace_back(grp.RunningEnd(), -grp.bw);
      }
      for (int32_t start : *_schedule[g]) {
         const int64_t end = static_cast<int64_t>(start) + grp.d;
         // Each deadline that passes before the start is a miss of its own. With rpo 100, last
         // -30, d 20 and a start at 200, deadlines 70 and 170 are missed, while 270 is met by the
         // end at 220.
         while (deadline < start) {
            ++m.rpo;
            deadline += rpo;
         }
         if (end > deadline) {
            ++m.rpo;
         }
         deadline = start + rpo;
         events.emplace_back(start, grp.bw);
         events.emplace_back(end, -grp.bw);
      }
      while (deadline < h) {
         ++m.rpo;
         deadline += rpo;
      }
   }
   // Ends before starts at the same second: replicas occupy (s, s + d].
   std::sort(events.begin(), events.end(),
             [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });
   for (const auto& [t, delta] : events) {
      active += delta;
      // The margin absorbs the sums' rounding.
      if (delta > 0 && active > _problem->maxBandwidth * (1 + 1e-9)) {
         ++m.cap;
      }
   }
   return m;
}

Kernix::Ref<GASolution> GASolution::CreateRandom(GaProblem* problem)
{
   Kernix::Ref<GASolution> s(new GASolution(problem));
   const int32_t h = static_cast<int32_t>(problem->horizon);
   for (int32_t g = 0; g < problem->n; ++g) {
      const GaProblem::Group& grp = problem->groups[g];
      const int32_t d = grp.d;
      const int32_t maxGap = std::max(grp.rpo - d, d);
      int32_t t = grp.last;
      Starts list;
      for (;;) {
         double x = problem->rng->Exponential(2.0 / maxGap);
         int32_t gap = x >= maxGap ? maxGap : static_cast<int32_t>(x);
         // Replicas of one group must start at least d + 1 apart, so a short gap after a planned
         // or running one is widened. With neither before it, the first start may follow at any
         // gap.
         if (gap <= d && (!list.empty() || grp.inProgress)) {
            gap = d + 1;
         }
         t += gap;
         if (t < 1) {
            t = 0;
         }
         if (t + d >= h) {
            break;
         }
         list.push_back(t);
      }
      s->_schedule[g] = std::make_shared<const Starts>(std::move(list));
   }
   s->UpdateFitness();
   return s;
}

std::string GASolution::ToString() const
{
   std::string out = Kernix::ASPrint("Solution at %1\n", static_cast<const void*>(this));
   for (int32_t g = 0; g < _problem->n; ++g) {
      out += Kernix::ASPrint("Group %1:", g);
      for (int32_t s : *_schedule[g]) {
         out += Kernix::ASPrint(" %1", s);
      }
      out += "\n";
   }
   return out;
}

// Puts a new list in place instead of editing the old one, which other solutions may share. It
// marks the penalty stale but not the buckets: those are the caller's to invalidate.
void GASolution::SetStarts(int32_t g, Starts starts)
{
   _schedule[g] = std::make_shared<const Starts>(std::move(starts));
   _penalty[g] = -1.0;
}

void GASolution::Invalidate(int32_t from, int32_t to)
{
   int b0 = _problem->BucketOf(from);
   int b1 = _problem->BucketOf(to);
   for (int b = b0; b <= b1; ++b) {
      _buckets[b].valid = false;
   }
}

// Needed for both the old and the new place of a moved replica. Buckets outside its span stay
// valid, as their sums depend on just the replicas running within them.
void GASolution::InvalidateReplica(int32_t g, int32_t s)
{
   Invalidate(s, s + _problem->groups[g].d);
   _penalty[g] = -1.0;
}

// Combines a group's delays as a q-norm, so that one long delay outweighs several short ones. With
// rpo 100, d 20, last -30, H 200 and one start at 60, the replica ends 10 s after deadline 70 and
// the horizon comes 40 s after deadline 160; with q = 8 the result is just over 40.
double GASolution::Penalty(int32_t g) const
{
   const GaProblem::Group& grp = _problem->groups[g];
   const int32_t h = static_cast<int32_t>(_problem->horizon);
   int64_t deadline = static_cast<int64_t>(grp.last) + grp.rpo;
   double sum = 0;
   auto step = [&](int64_t s) {
      int64_t end = s + grp.d;
      if (end > deadline) {
         sum += IntPow(static_cast<double>(end - deadline), _problem->q);
      }
      // Where the RPO is shorter than a replica takes, the next deadline is this replica's end,
      // not a moment before it.
      deadline = std::max(s + grp.rpo, end);
   };
   for (int32_t s : *_schedule[g]) {
      step(s);
   }
   // An imaginary replica ending exactly at H charges the stretch after the last planned one;
   // without it an empty list would cost nothing.
   step(h - grp.d);
   return std::pow(sum, 1.0 / _problem->q);
}

// Recomputes the invalid buckets in time order. The heap holds at most one pending event per
// group: a start queues its own end, and an end queues the group's next start. Neighbouring
// invalid buckets share one sweep; after a valid bucket the state is rebuilt from the lists.
void GASolution::SweepBuckets()
{
   struct Event {
      int32_t time;
      int32_t group;
      bool isEnd;
      size_t index; // the replica's index in the group's list (SIZE_MAX: the running one)
   };
   // Events at the same second need no order: the segment between them has length 0 and adds
   // neither energy nor peak.
   auto later = [](const Event& a, const Event& b) { return a.time > b.time; };
   std::priority_queue<Event, std::vector<Event>, decltype(later)> heap(later);
   const GaProblem& pr = *_problem;
   double active = 0;
   int32_t prev = 0;
   bool continuing = false;

   auto pushNextStart = [&](int32_t g, size_t from) {
      const Starts& list = *_schedule[g];
      if (from < list.size()) {
         heap.push({list[from], g, false, from});
      }
   };

   for (int b = 0; b < GaProblem::kBuckets; ++b) {
      Bucket& bucket = _buckets[b];
      if (bucket.valid) {
         continuing = false;
         continue;
      }
      const int32_t first = pr.bucketFirst[b];
      const int32_t lastSecond = pr.bucketFirst[b + 1] - 1;
      if (!continuing) {
         // Rebuild the sweep state just before the bucket's first second.
         heap = decltype(heap)(later);
         active = 0;
         prev = first - 1;
         for (int32_t g = 0; g < pr.n; ++g) {
            const GaProblem::Group& grp = pr.groups[g];
            const Starts& list = *_schedule[g];
            // The first replica starting after prev.
            size_t next = static_cast<size_t>(std::upper_bound(list.begin(), list.end(), prev) - list.begin());
            bool found = false;
            if (next > 0) {
               int32_t s = list[next - 1];
               // Still running in the bucket's first second, as a replica occupies (s, s + d].
               // Starts are more than d apart, so no earlier replica can be running too.
               if (s + grp.d > prev) {
                  active += grp.bw;
                  heap.push({s + grp.d, g, true, next - 1});
                  found = true;
               }
            } else if (grp.inProgress && grp.last <= prev && grp.RunningEnd() > prev) {
               active += grp.bw;
               heap.push({grp.RunningEnd(), g, true, SIZE_MAX});
               found = true;
            }
            if (!found) {
               pushNextStart(g, next);
            }
         }
      }
      double energy = 0;
      double peak = 0;
      // Closes the seconds (prev, until] at the bandwidth before the event, so a start at t counts
      // from t + 1.
      auto segment = [&](int32_t until) {
         int32_t len = until - prev;
         if (len > 0) {
            energy += len * IntPow(std::max(active, 0.0), pr.p);
            peak = std::max(peak, active);
         }
         prev = until;
      };
      while (!heap.empty() && heap.top().time <= lastSecond) {
         Event e = heap.top();
         heap.pop();
         segment(e.time);
         const GaProblem::Group& grp = pr.groups[e.group];
         if (e.isEnd) {
            active -= grp.bw;
            pushNextStart(e.group, e.index == SIZE_MAX ? 0 : e.index + 1);
         } else {
            active += grp.bw;
            heap.push({e.time + grp.d, e.group, true, e.index});
         }
      }
      segment(std::max(lastSecond, prev));
      bucket.valid = true;
      bucket.energy = energy;
      bucket.endBw = active;
      bucket.peak = peak;
      continuing = true;
   }
}

// The p-norm lets height outweigh length: with p = 8, 10 MB/s for 256 s gives 20, but 20 MB/s for
// 128 s about 36.7. Fitness is the reciprocal of the total cost: a scale of 2, a norm of 10 and
// penalties of 30 give 1 / 50 = 0.02.
void GASolution::UpdateFitness()
{
   SweepBuckets();
   double energy = 0;
   _peak = 0;
   for (const Bucket& b : _buckets) {
      energy += b.energy;
      _peak = std::max(_peak, b.peak);
   }
   _bandwidthNorm = std::pow(energy, 1.0 / _problem->p);
   _penaltySum = 0;
   for (int32_t g = 0; g < _problem->n; ++g) {
      if (_penalty[g] < 0) {
         _penalty[g] = Penalty(g);
      }
      _penaltySum += _penalty[g];
   }
   double denominator = _problem->bandwidthScale * _bandwidthNorm + _penaltySum;
   _fitness = denominator > 0 ? 1.0 / denominator : std::numeric_limits<double>::max();
}

// Where replica j may start while its neighbours stay put. As long as the list keeps its
// invariants, the present start lies inside, so lo <= hi.
void GASolution::Window(int32_t g, size_t j, int32_t& lo, int32_t& hi) const
{
   const GaProblem::Group& grp = _problem->groups[g];
   const Starts& list = *_schedule[g];
   lo = j == 0 ? grp.EarliestStart() : list[j - 1] + grp.d + 1;
   hi = j + 1 < list.size() ? list[j + 1] - grp.d - 1 : static_cast<int32_t>(_problem->horizon) - grp.d - 1;
}

// Adds a replica at a second drawn evenly from the free ones. With d 20, H 200 and starts 50 and
// 120 in a group not in progress, the intervals are [0, 29], [71, 99] and [141, 179]; a draw of 35
// skips the first 30 seconds and gives 71 + 5 = 76.
bool GASolution::MutateAdd(int32_t g)
{
   const GaProblem::Group& grp = _problem->groups[g];
   const Starts& list = *_schedule[g];
   const int32_t h = static_cast<int32_t>(_problem->horizon);
   // Free intervals [a, b] between the replicas, in order.
   std::vector<std::pair<int32_t, int32_t>> intervals;
   int32_t a = grp.EarliestStart();
   for (size_t i = 0; i <= list.size(); ++i) {
      int32_t b = (i < list.size() ? list[i] : h) - grp.d - 1;
      if (b >= a) {
         intervals.emplace_back(a, b);
      }
      if (i < list.size()) {
         a = list[i] + grp.d + 1;
      }
   }
   int64_t total = 0;
   for (auto& [lo, hi] : intervals) {
      total += hi - lo + 1;
   }
   if (total == 0) {
      return false;
   }
   int64_t pos = _problem->rng->UniformInt(0, static_cast<int32_t>(total - 1));
   int32_t start = 0;
   for (auto& [lo, hi] : intervals) {
      if (pos < hi - lo + 1) {
         start = static_cast<int32_t>(lo + pos);
         break;
      }
      pos -= hi - lo + 1;
   }
   Starts next = list;
   next.insert(std::upper_bound(next.begin(), next.end(), start), start);
   SetStarts(g, std::move(next));
   InvalidateReplica(g, start);
   return true;
}

// Removes a replica with a chance inverse to the size of its window, so crowded ones go more
// often: a window of 10 s weighs 0.1, one of 100 s 0.01.
bool GASolution::MutateRemove(int32_t g)
{
   const Starts& list = *_schedule[g];
   if (list.empty()) {
      return false;
   }
   std::vector<double> weights;
   for (size_t j = 0; j < list.size(); ++j) {
      int32_t lo, hi;
      Window(g, j, lo, hi);
      weights.push_back(1.0 / (hi - lo + 1));
   }
   size_t j = _problem->rng->WeightedChoice(weights);
   int32_t removed = list[j];
   Starts next = list;
   next.erase(next.begin() + static_cast<ptrdiff_t>(j));
   SetStarts(g, std::move(next));
   InvalidateReplica(g, removed);
   return true;
}

bool GASolution::MutateMove(int32_t g)
{
   const Starts& list = *_schedule[g];
   if (list.empty()) {
      return false;
   }
   size_t j = static_cast<size_t>(_problem->rng->UniformInt(0, static_cast<int32_t>(list.size()) - 1));
   int32_t lo, hi;
   Window(g, j, lo, hi);
   if (hi < lo) {
      return false;
   }
   int32_t start = _problem->rng->UniformInt(lo, hi);
   if (start == list[j]) {
      return false;
   }
   int32_t old = list[j];
   Starts next = list;
   // The window ends short of both neighbours, so replacing the start in place keeps the list
   // ascending and spaced.
   next[j] = start;
   SetStarts(g, std::move(next));
   InvalidateReplica(g, old);
   InvalidateReplica(g, start);
   return true;
}

// Moves one replica to a target and drops the group's others that stand in its way, so the list
// may shrink. Drawing the group itself aims at its own RPO deadline; drawing another aims at that
// group's replicas.
bool GASolution::MutateAlign(int32_t g)
{
   const GaProblem::Group& grp = _problem->groups[g];
   const Starts& list = *_schedule[g];
   if (list.size() < 2) {
      return false;
   }
   const int32_t h = static_cast<int32_t>(_problem->horizon);
   size_t j = static_cast<size_t>(_problem->rng->UniformInt(0, static_cast<int32_t>(list.size()) - 1));
   int32_t o = _problem->rng->UniformInt(0, _problem->n - 1);
   const int32_t earliest = grp.EarliestStart();
   int32_t target = -1;
   if (o == g) {
      // The latest start that still ends within the RPO.
      target = j == 0 ? grp.last + grp.rpo - grp.d : std::max(list[j - 1] + grp.rpo - grp.d, list[j - 1] + grp.d + 1);
      target = std::max(target, earliest);
      if (target >= h - grp.d) {
         target = h - grp.d - 1;
      }
   } else {
      // Line the replica up with the other group's replicas: start when one
      // of them ends, or end when one of them starts; the nearest wins.
      const GaProblem::Group& other = _problem->groups[o];
      std::vector<int32_t> candidates;
      for (int32_t s : *_schedule[o]) {
         candidates.push_back(s + other.d);
         candidates.push_back(s - grp.d);
      }
      if (other.inProgress) {
         candidates.push_back(std::max(other.RunningEnd(), 0));
      }
      int64_t best = std::numeric_limits<int64_t>::max();
      for (int32_t c : candidates) {
         if (c < earliest || c >= h - grp.d) {
            continue;
         }
         // If this replica starts at 90 with d 20 and the other at 100 with d 30, the candidates
         // are 130 and 80, at distances 40 and 10, so 80 wins. On a tie the first found stays.
         int64_t distance = std::abs(static_cast<int64_t>(c) - list[j]);
         if (distance < best) {
            best = distance;
            target = c;
         }
      }
   }
   if (target < 0) {
      return false;
   }
   Starts next;
   for (size_t i = 0; i < list.size(); ++i) {
      if (i == j) {
         continue;
      }
      int32_t s = list[i];
      // This also drops replicas the target has jumped over, an earlier one now behind it or a
      // later one now before it, so the rest stay ordered and d + 1 apart.
      bool overlaps = i < j ? s + grp.d >= target : s <= target + grp.d;
      if (!overlaps) {
         next.push_back(s);
      }
   }
   next.insert(std::upper_bound(next.begin(), next.end(), target), target);
   if (next == list) {
      return false;
   }
   for (int32_t s : list) {
      if (!std::binary_search(next.begin(), next.end(), s)) {
         InvalidateReplica(g, s);
      }
   }
   InvalidateReplica(g, target);
   SetStarts(g, std::move(next));
   return true;
}

// Drops a start when the next one's end, or H if there is none, is within the RPO of the last kept
// start. With rpo 100, d 20, last -30 and H 200, of 10, 40 and 120 the 10 goes, as 40 ends at 60,
// before 70; the others stay. Returns false, with starts untouched, when nothing is dropped.
bool GASolution::PruneList(const GaProblem::Group& grp, uint32_t horizon, Starts& starts)
{
   const int32_t h = static_cast<int32_t>(horizon);
   Starts kept;
   int64_t prev = grp.last;
   for (size_t j = 0; j < starts.size(); ++j) {
      int64_t nextEnd = j + 1 < starts.size() ? std::min<int64_t>(starts[j + 1] + grp.d, h) : h;
      if (nextEnd <= prev + grp.rpo) {
         continue;
      }
      kept.push_back(starts[j]);
      prev = starts[j];
   }
   if (kept.size() == starts.size()) {
      return false;
   }
   starts = std::move(kept);
   return true;
}

bool GASolution::MutatePrune(int32_t g)
{
   Starts next = *_schedule[g];
   if (!PruneList(_problem->groups[g], _problem->horizon, next)) {
      return false;
   }
   for (int32_t s : *_schedule[g]) {
      if (!std::binary_search(next.begin(), next.end(), s)) {
         InvalidateReplica(g, s);
      }
   }
   SetStarts(g, std::move(next));
   return true;
}

// Closes idle time by moving the starts at or after t, in all groups, left by one common shift,
// which keeps the distances between them. t is 0 or the end of one of g's replicas.
bool GASolution::MutateShiftLeft(int32_t g)
{
   if (_problem->n < 2) {
      return false;
   }
   const GaProblem::Group& grp = _problem->groups[g];
   const Starts& list = *_schedule[g];
   const int32_t h = static_cast<int32_t>(_problem->horizon);
   int32_t j = _problem->rng->UniformInt(-1, static_cast<int32_t>(list.size()) - 1);
   int32_t t = j < 0 ? 0 : list[j] + grp.d;
   int64_t m = h;
   for (int32_t o = 0; o < _problem->n; ++o) {
      const GaProblem::Group& other = _problem->groups[o];
      const Starts& ol = *_schedule[o];
      auto it = std::lower_bound(ol.begin(), ol.end(), t);
      if (it == ol.end()) {
         continue;
      }
      int64_t prevEnd = it != ol.begin() ? *(it - 1) + other.d : (other.inProgress ? other.RunningEnd() : -1);
      // No start may land before t or on its group's previous end. With t 50, a start at 70 and a
      // previous end at 55, the bounds are 70 and 64; the shift of 14 puts the start at 56.
      m = std::min({m, static_cast<int64_t>(*it), static_cast<int64_t>(*it) + t - 1 - prevEnd});
   }
   // m == t leaves no room to shift; m == h means no group has a start at or after t, as planned
   // starts lie below H.
   if (m == t || m == h) {
      return false;
   }
   int32_t shift = static_cast<int32_t>(m - t);
   for (int32_t o = 0; o < _problem->n; ++o) {
      const Starts& ol = *_schedule[o];
      auto it = std::lower_bound(ol.begin(), ol.end(), t);
      if (it == ol.end()) {
         continue;
      }
      Starts next = ol;
      for (size_t i = static_cast<size_t>(it - ol.begin()); i < next.size(); ++i) {
         next[i] -= shift;
      }
      SetStarts(o, std::move(next));
   }
   Invalidate(t, h);
   return true;
}

// The weights follow the order of MutationKind and sum to 3.12, so ADD is drawn about 32% of the
// time and SHIFT_LEFT 0.6%. Needs at least one group, or g has no range to be drawn from.
Kernix::Ref<GASolution> GASolution::Mutate() const
{
   std::vector<double> weights = {1.0, 1.0, 0.7, 0.3, 0.1, 0.02};
   int kind = static_cast<int>(_problem->rng->WeightedChoice(weights));
   int32_t g = _problem->rng->UniformInt(0, _problem->n - 1);
   return Mutate(kind, g);
}

Kernix::Ref<GASolution> GASolution::Mutate(int kind, int32_t g) const
{
   Kernix::Ref<GASolution> child(new GASolution(*this));
   bool changed = false;
   switch (kind) {
      case ADD: changed = child->MutateAdd(g); break;
      case REMOVE: changed = child->MutateRemove(g); break;
      case MOVE: changed = child->MutateMove(g); break;
      case ALIGN: changed = child->MutateAlign(g); break;
      case PRUNE: changed = child->MutatePrune(g); break;
      case SHIFT_LEFT: changed = child->MutateShiftLeft(g); break;
      default: Kernix::Panic("NOT_IMPLEMENTED %s:%d \n", "policyEngine/GaSolution", 657);
   }
   if (!changed) {
      return Kernix::Ref<GASolution>();
   }
   child->UpdateFitness();
   return child;
}

// Takes lists by group index, so b must have the same groups in the same order. Five times in six
// the child gets each group whole from either parent; otherwise it joins the two in time.
Kernix::Ref<GASolution> GASolution::Crossover(const GASolution& b) const
{
   GaRandomGenerator& rng = *_problem->rng;
   std::vector<double> weights = {5.0, 1.0};
   size_t kind = rng.WeightedChoice(weights);
   Kernix::Ref<GASolution> child(new GASolution(_problem));
   if (kind == 0) {
      for (int32_t g = 0; g < _problem->n; ++g) {
         const GASolution& from = rng.UniformInt(0, 1) == 1 ? *this : b;
         child->_schedule[g] = from._schedule[g];
         // A penalty depends on its own group's list alone, so it can come along. The buckets mix
         // all groups and stay invalid, for a full sweep.
         child->_penalty[g] = from._penalty[g];
      }
   } else if (kind == 1) {
      int32_t cut = rng.UniformInt(0, static_cast<int32_t>(_problem->horizon) - 1);
      for (int32_t g = 0; g < _problem->n; ++g) {
         const int32_t d = _problem->groups[g].d;
         Starts next;
         for (int32_t s : *_schedule[g]) {
            if (s <= cut) {
               next.push_back(s);
            }
         }
         // b continues after the last kept replica's end, which may lie before cut: with cut 100,
         // d 20, own starts 30 and 150 and b's 60 and 140, the child gets 30, 60 and 140. With
         // none kept, b's starts up to cut are left out.
         int32_t after = next.empty() ? cut : next.back() + d;
         for (int32_t s : *b._schedule[g]) {
            if (s > after) {
               next.push_back(s);
            }
         }
         child->SetStarts(g, std::move(next));
      }
   } else {
      Kernix::Panic("NOT_REACHED %s:%d \n", "policyEngine/GaSolution", 1278);
   }
   child->UpdateFitness();
   return child;
}

Kernix::Ref<GASolution> GASolution::PrunedCopy() const
{
   Kernix::Ref<GASolution> copy(new GASolution(*this));
   for (int32_t g = 0; g < _problem->n; ++g) {
      Starts next = *_schedule[g];
      if (PruneList(_problem->groups[g], _problem->horizon, next)) {
         copy->SetStarts(g, std::move(next));
      }
   }
   // The copied buckets still count the removed replicas, and SetStarts does not invalidate them.
   for (Bucket& bucket : copy->_buckets) {
      bucket.valid = false;
   }
   copy->UpdateFitness();
   return copy;
}

// groups must be in the order the problem was built from. The unsigned sum undoes the
// constructor's subtraction, wrap included. Entries of equal time come in no fixed order.
std::vector<ScheduleEntry> GASolution::ToEntries(const std::vector<GroupSchedulingState>& groups) const
{
   std::vector<ScheduleEntry> entries;
   for (int32_t g = 0; g < _problem->n; ++g) {
      for (int32_t s : *_schedule[g]) {
         entries.push_back({static_cast<int32_t>(_problem->now + static_cast<uint32_t>(s)), groups[g].groupId});
      }
   }
   std::sort(entries.begin(), entries.end(),
             [](const ScheduleEntry& a, const ScheduleEntry& b) { return a.time < b.time; });
   return entries;
}

} // namespace Tav::PolicyEngine
