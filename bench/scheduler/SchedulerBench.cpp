// The scheduling engines on generated fleets of 10, 49 and 200 source groups
// with mixed RPOs (5 to 60 minutes), durations and transfer rates, each under
// two maximum bandwidths: the server's own (20000 MB/s, which no fleet here
// reaches) and a binding one (twice the fleet's lower bound, or 90 % of the
// naive plan's peak where that is lower, so that the naive plan breaks it).
//
// Every engine plans from the same state. The naive engine is replayed as
// the scheduler would run it (each group again as late as its RPO allows
// once its replica ended); the genetic engine's one plan already holds every
// start of its horizon. Both are judged over the same window (the longest
// RPO plus duration): a miss is a replica that ends after its group's
// deadline, a deadline that passes with no replica, or a replica whose
// start takes the combined bandwidth of overlapping replicas over the
// maximum (the scheduler would have to hold it back, so it is no better
// than late; reported apart as cap violations); the peak is the highest
// combined bandwidth; the time is the processor time of the computation. The lower bound on
// that peak is the larger of the fastest group's rate and the sum over
// groups of the average rate its RPO forces (rate x d / (RPO - d), the full
// rate when RPO <= 2d).
//
// The genetic engine is run on every fleet, also above the 49 groups where
// the hybrid engine stops using it; the hybrid engine is run as the server
// has it. Last lines: "ratio server-cap ga-vs-naive-misses: X" and "ratio
// ga-vs-naive-misses: X ga-vs-bound-bandwidth: Y" (the binding cap), X the
// genetic engine's misses (cap violations included) over the naive one's
// (over every fleet, at least one naive miss counted), Y the genetic peak
// over the bound, averaged over the fleets.

#include "platform/kernix/App.h"
#include "platform/kernix/Logger.h"
#include "server/policyEngine/ReplicationPolicyEngineGAImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineHybridImpl.h"
#include "server/policyEngine/ReplicationPolicyEngineNaiveImpl.h"
#include "shared/TavLogger.h"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace Tav::PolicyEngine;

namespace {

// Processor time of this process: the machine may be shared.
double CpuSeconds()
{
   timespec ts{};
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
   return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr uint32_t kNow = 1000000;

struct Fleet {
   std::vector<GroupSchedulingState> groups;
   double bound = 0;
   double maxBandwidth = 0;
   int32_t window = 0;
};

Fleet MakeFleet(int n, uint32_t seed)
{
   std::mt19937 rng(seed);
   const int32_t rpoMinutes[] = {5, 10, 15, 30, 60};
   Fleet f;
   double fastest = 0;
   for (int i = 0; i < n; ++i) {
      GroupSchedulingState g;
      char id[32];
      std::snprintf(id, sizeof id, "group-%03d", i);
      g.groupId = id;
      g.rpo = rpoMinutes[rng() % 5] * 60;
      // Mostly short replicas, some taking up to 60 % of the RPO.
      int32_t longest = std::max(30, g.rpo * (rng() % 4 == 0 ? 60 : 25) / 100);
      g.estimatedDuration = 10 + static_cast<int32_t>(rng() % static_cast<uint32_t>(longest - 9));
      g.estimatedBandwidth = 5 + static_cast<double>(rng() % 4500) / 100; // 5 to 50 MB/s
      g.lastStart = static_cast<int32_t>(kNow - rng() % static_cast<uint32_t>(g.rpo - g.estimatedDuration));
      g.inProgress = false;
      fastest = std::max(fastest, g.estimatedBandwidth);
      f.bound += g.rpo > 2 * g.estimatedDuration
                    ? g.estimatedBandwidth * g.estimatedDuration / (g.rpo - g.estimatedDuration)
                    : g.estimatedBandwidth;
      f.window = std::max(f.window, g.rpo + g.estimatedDuration);
      f.groups.push_back(g);
   }
   f.bound = std::max(f.bound, fastest);
   f.maxBandwidth = 2 * f.bound;
   return f;
}

struct Score {
   int misses = 0; // RPO misses and cap violations
   int capViolations = 0;
   double peak = 0;
   double seconds = 0;
};

// starts[g]: relative starts of group g, ascending.
Score Judge(const Fleet& f, const std::vector<std::vector<int32_t>>& starts)
{
   Score s;
   std::vector<std::pair<int32_t, double>> events; // (time, +/- bandwidth)
   for (size_t g = 0; g < f.groups.size(); ++g) {
      const GroupSchedulingState& grp = f.groups[g];
      int64_t deadline = static_cast<int64_t>(grp.lastStart) - kNow + grp.rpo;
      for (int32_t start : starts[g]) {
         if (start >= f.window) {
            break;
         }
         int64_t end = start + grp.estimatedDuration;
         while (deadline < start) { // a deadline passed with nothing running towards it
            ++s.misses;
            deadline += grp.rpo;
         }
         if (end > deadline) {
            ++s.misses;
         }
         deadline = start + grp.rpo;
         events.emplace_back(start, grp.estimatedBandwidth);
         events.emplace_back(static_cast<int32_t>(end), -grp.estimatedBandwidth);
      }
      while (deadline < f.window) {
         ++s.misses;
         deadline += grp.rpo;
      }
   }
   // Ends before starts at the same second: (s, s + d] intervals.
   std::sort(events.begin(), events.end(),
             [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });
   double active = 0;
   for (const auto& [t, delta] : events) {
      active += delta;
      s.peak = std::max(s.peak, active);
      // A start over the cap; the margin absorbs the sums' rounding.
      if (delta > 0 && active > f.maxBandwidth * (1 + 1e-9)) {
         ++s.capViolations;
      }
   }
   s.misses += s.capViolations;
   return s;
}

std::vector<std::vector<int32_t>> FromSchedule(const Fleet& f, const ReplicationSchedule& schedule)
{
   std::map<std::string, size_t> index;
   for (size_t g = 0; g < f.groups.size(); ++g) {
      index[f.groups[g].groupId] = g;
   }
   std::vector<std::vector<int32_t>> starts(f.groups.size());
   for (const ScheduleEntry& e : schedule._entries) {
      starts[index[e.groupId]].push_back(e.time - static_cast<int32_t>(kNow));
   }
   return starts;
}

// The naive engine as the scheduler replays it: each group again once its
// replica has ended, as late as its RPO allows.
Score RunNaive(const Fleet& f, Kernix::Ref<Kernix::Service::Logger> log)
{
   const double t0 = CpuSeconds();
   ReplicationPolicyEngineNaiveImpl engine(log, f.maxBandwidth);
   Kernix::Ref<ReplicationSchedule> first = engine.ComputeSchedule(kNow, f.groups);
   std::vector<std::vector<int32_t>> starts = FromSchedule(f, *first);
   for (size_t g = 0; g < f.groups.size(); ++g) {
      const GroupSchedulingState& grp = f.groups[g];
      while (!starts[g].empty() && starts[g].back() < f.window) {
         int32_t last = starts[g].back();
         starts[g].push_back(std::max(last + grp.rpo - grp.estimatedDuration, last + grp.estimatedDuration));
      }
   }
   Score s = Judge(f, starts);
   s.seconds = CpuSeconds() - t0;
   return s;
}

Score RunEngine(const Fleet& f, ReplicationPolicyEngine& engine)
{
   const double t0 = CpuSeconds();
   Kernix::Ref<ReplicationSchedule> schedule = engine.ComputeSchedule(kNow, f.groups);
   Score s = Judge(f, FromSchedule(f, *schedule));
   s.seconds = CpuSeconds() - t0;
   return s;
}

void Print(const char* engine, const Score& s)
{
   std::printf("  %-8s misses %4d: RPO %4d, over the cap %4d  peak %9.2f MB/s  (%.2f s of CPU)\n", engine, s.misses,
               s.misses - s.capViolations, s.capViolations, s.peak, s.seconds);
   std::fflush(stdout);
}

} // namespace

int main()
{
   Kernix::Service::InitApp(nullptr);
   Kernix::Ref<Kernix::Service::Logger> log(TavLogger::SchedulerLog());
   log->SetLevel(Kernix::Service::Logger::LEVEL_ERROR);

   constexpr double kServerCap = 20000;
   struct Totals {
      int gaMisses = 0;
      int naiveMisses = 0;
      double bandwidthRatio = 0;
      int fleets = 0;
   } server, binding;
   for (int n : {10, 49, 200}) {
      const Fleet generated = MakeFleet(n, 7u + static_cast<uint32_t>(n));
      for (bool bindingCap : {false, true}) {
         Fleet f = generated;
         f.maxBandwidth = kServerCap;
         if (bindingCap) {
            // Below the naive plan's peak, so that the naive plan breaks it.
            f.maxBandwidth = std::min(2 * f.bound, 0.9 * RunNaive(f, log).peak);
         }
         Totals& t = bindingCap ? binding : server;
         std::printf("fleet of %d groups, %s cap: max bandwidth %.2f MB/s, lower bound %.2f MB/s, window %d s\n", n,
                     bindingCap ? "binding" : "server's", f.maxBandwidth, f.bound, f.window);
         Score naive = RunNaive(f, log);
         Print("naive", naive);
         ReplicationPolicyEngineGAImpl genetic(log, f.maxBandwidth);
         Score ga = RunEngine(f, genetic);
         Print("genetic", ga);
         t.gaMisses += ga.misses;
         t.naiveMisses += naive.misses;
         t.bandwidthRatio += ga.peak / f.bound;
         ++t.fleets;
         if (ReplicationPolicyEngineHybridImpl::UsesGenetic(f.groups.size())) {
            ReplicationPolicyEngineHybridImpl hybrid(log, f.maxBandwidth);
            Print("hybrid", RunEngine(f, hybrid));
         } else {
            // Above 49 groups the hybrid engine is the naive one, replayed as
            // the scheduler runs it.
            Print("hybrid", RunNaive(f, log));
         }
      }
   }
   std::printf("ratio server-cap ga-vs-naive-misses: %.2f\n",
               static_cast<double>(server.gaMisses) / std::max(server.naiveMisses, 1));
   std::printf("ratio ga-vs-naive-misses: %.2f ga-vs-bound-bandwidth: %.2f\n",
               static_cast<double>(binding.gaMisses) / std::max(binding.naiveMisses, 1),
               binding.bandwidthRatio / std::max(binding.fleets, 1));
   return 0;
}
