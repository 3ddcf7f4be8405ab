// tavd-bin ended in the middle of replication traffic and restarted on the
// same host folder: once at every crash point the traffic passes, and by
// SIGKILL at chosen moments of each phase (tests/support/CrashHarness.h
// says what one cycle drives and checks).
//
// TAVD_CRASH_SOAK_CYCLES=N runs CrashSoak.RandomKills for N cycles of random
// phases, moments and data (scripts/crash-soak); without it that case is
// skipped. CrashSoak.OperationKills does the same for removals and moves
// (scripts/crash-soak --operations).
#include "tests/support/CrashHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <ostream>
#include <sstream>

using namespace TavTest;

namespace {

std::string Report(const CrashOutcome& o)
{
   std::ostringstream s;
   s << "died=" << o.died << " in " << o.diedIn << ", host folder " << o.hostRoot << "\n";
   for (const auto& f : o.failures) {
      s << "  " << f << "\n";
   }
   if (!o.failures.empty() && std::getenv("TAVD_CRASH_SHOW_LOGS") != nullptr) {
      s << o.logs;
   }
   return s.str();
}

// What a cycle found that is no failure, in the test's report.
void Record(const CrashOutcome& o)
{
   ::testing::Test::RecordProperty("diedIn", o.diedIn);
   ::testing::Test::RecordProperty("fullSyncsAfterRestart", o.fullSyncsAfterRestart);
   std::string phases;
   for (int p : o.interruptedPrunePhases) {
      if (!phases.empty())
         phases += ',';
      phases += std::to_string(p);
   }
   ::testing::Test::RecordProperty("interruptedPrunePhases", phases);
}

struct PointCase {
   const char* name; // the test's name
   std::vector<std::string> points;
   std::vector<std::string> recoveryPoints;
   CrashPhase diesIn;
};

// Every crash point on the paths the traffic takes, where it first fires.
const PointCase kPointCases[] = {
   {"QcfUpdate", {"crash.duringQCFUpdate"}, {}, CrashPhase::kConfigFile},
   {"ConfigUpdate", {"crash.duringConfigUpdate"}, {}, CrashPhase::kConfigFile},
   {"AfterConfigUpdate", {"crash.afterConfigUpdate"}, {}, CrashPhase::kConfigFile},
   {"DuringDiskSnapshot", {"crash.duringDiskSnapshot"}, {}, CrashPhase::kInstanceCompletion},
   {"BeforeNewRedoLog", {"crash.beforeNewRedoLog"}, {}, CrashPhase::kInstanceCompletion},
   {"DuringNewRedoLog", {"crash.duringNewRedoLog"}, {}, CrashPhase::kInstanceCompletion},
   {"AfterNewRedoLog", {"crash.afterNewRedoLog"}, {}, CrashPhase::kInstanceCompletion},
   {"AfterDiskComplete", {"crash.afterDiskComplete"}, {}, CrashPhase::kInstanceCompletion},
   {"LastDiskSnapshotGap", {"crash.lastDiskSnapshotGap"}, {}, CrashPhase::kInstanceCompletion},
   {"DuringExtendDisks", {"crash.duringExtendDisks"}, {}, CrashPhase::kDiskExtension},
   {"BeforePersistingExtendedDiskName", {"crash.beforePersistingExtendedDiskName"}, {}, CrashPhase::kDiskExtension},
   {"AfterPersistingExtendedDiskName", {"crash.afterPersistingExtendedDiskName"}, {}, CrashPhase::kDiskExtension},
   // A crash while the restart rolls a half-made instance back.
   {"RollbackBeforeRemovingTheRedoLog",
    {"crash.afterNewRedoLog"},
    {"crash.duringRollbackImmutableInstance"},
    CrashPhase::kInstanceCompletion},
   {"RollbackBeforeStoringTheState",
    {"crash.afterNewRedoLog"},
    {"crash.rollbackImmInstanceBeforeStoreDB"},
    CrashPhase::kInstanceCompletion},
   {"RollbackOfANamedRedoLogNeverMade",
    {"crash.duringNewRedoLog"},
    {"crash.rollbackImmInstanceBeforeStoreDB"},
    CrashPhase::kInstanceCompletion},
};

void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

class CrashPoint : public ::testing::TestWithParam<PointCase> {};

TEST_P(CrashPoint, RestartRecoversEverythingAcknowledged)
{
   const PointCase& c = GetParam();
   CrashCycle cycle;
   cycle.points = c.points;
   cycle.recoveryPoints = c.recoveryPoints;
   const CrashOutcome o = RunCrashCycle(cycle);
   Record(o);
   EXPECT_TRUE(o.crashPointHit) << Report(o);
   EXPECT_TRUE(o.died) << Report(o);
   EXPECT_EQ(o.diedIn, CrashPhaseName(c.diesIn)) << Report(o);
   EXPECT_TRUE(o.failures.empty()) << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Points, CrashPoint, ::testing::ValuesIn(kPointCases),
                         [](const ::testing::TestParamInfo<PointCase>& i) { return std::string(i.param.name); });

TEST(CrashNone, TrafficWithoutACrashPassesTheChecks)
{
   const CrashOutcome o = RunCrashCycle(CrashCycle{});
   EXPECT_FALSE(o.died) << Report(o);
   EXPECT_TRUE(o.failures.empty()) << Report(o);
   EXPECT_EQ(o.phaseMillis.size(), static_cast<size_t>(CrashPhase::kOperation));
}

// SIGKILL at moments spread over each phase: a few per phase, each its own
// case, the moments fixed by the seed so that a failure repeats.
struct KillCase {
   CrashPhase phase;
   int index;
};

// Roughly how long a phase runs on a quiet machine, in microseconds: the
// moments are drawn over this span.
std::chrono::microseconds Span(CrashPhase p)
{
   switch (p) {
      case CrashPhase::kFullSync: return std::chrono::microseconds(150000);
      case CrashPhase::kDiskExtension: return std::chrono::microseconds(100000);
      default: return std::chrono::microseconds(40000);
   }
}

constexpr int kKillsPerPhase = 4;

std::vector<KillCase> KillCases()
{
   std::vector<KillCase> out;
   for (int p = 0; p < static_cast<int>(CrashPhase::kOperation); ++p) {
      for (int i = 0; i < kKillsPerPhase; ++i) {
         out.push_back({static_cast<CrashPhase>(p), i});
      }
   }
   return out;
}

void PrintTo(const KillCase& k, std::ostream* os) { *os << CrashPhaseName(k.phase) << " #" << k.index; }

CrashCycle KillCycle(const KillCase& k)
{
   CrashCycle cycle;
   cycle.kill = true;
   cycle.killPhase = k.phase;
   // Evenly over the span, with a seeded jitter, so the cases of a phase
   // cover its beginning, middle and end.
   std::mt19937 rng(static_cast<uint32_t>(k.phase) * 100 + static_cast<uint32_t>(k.index));
   const auto span = Span(k.phase).count();
   cycle.killDelay =
      std::chrono::microseconds(span * k.index / kKillsPerPhase + static_cast<long>(rng() % (span / kKillsPerPhase)));
   cycle.seed = rng();
   return cycle;
}

std::string KillCaseName(const ::testing::TestParamInfo<KillCase>& i)
{
   std::string name = CrashPhaseName(i.param.phase);
   for (char& ch : name) {
      if (ch == '-') {
         ch = '_';
      }
   }
   return name + "_" + std::to_string(i.param.index);
}

class CrashKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(CrashKill, RestartRecoversEverythingAcknowledged)
{
   const CrashCycle cycle = KillCycle(GetParam());
   const CrashOutcome o = RunCrashCycle(cycle);
   Record(o);
   EXPECT_TRUE(o.failures.empty()) << "killed " << cycle.killDelay.count() << " us into "
                                   << CrashPhaseName(cycle.killPhase) << ": " << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Phases, CrashKill, ::testing::ValuesIn(KillCases()), KillCaseName);

// The same kills under a group that keeps only its newest instance: the
// completions of the second and third instances and the extension prune the
// instances before them, so the kill lands in a disk prune (in any of its
// recorded steps) or an instance prune, and the restarted server must finish
// it without losing the instance it keeps.
class CrashPruneKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(CrashPruneKill, RestartFinishesThePruneAndKeepsTheNewestInstance)
{
   CrashCycle cycle = KillCycle(GetParam());
   cycle.pruning = true;
   const CrashOutcome o = RunCrashCycle(cycle);
   Record(o);
   EXPECT_TRUE(o.failures.empty()) << "killed " << cycle.killDelay.count() << " us into "
                                   << CrashPhaseName(cycle.killPhase) << ": " << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Phases, CrashPruneKill, ::testing::ValuesIn(KillCases()), KillCaseName);

// SIGKILL as soon as the group database records a given step of a disk
// prune (step 0: the instance is marked pruned, its disk prunes recorded
// nothing yet): the restarted server resumes from that step.
class CrashPruneStep : public ::testing::TestWithParam<int> {};

TEST_P(CrashPruneStep, RestartResumesThePruneFromTheRecordedStep)
{
   CrashCycle cycle;
   cycle.pruning = true;
   cycle.killAtPruneStep = GetParam();
   // A loaded machine can let a short step pass between two looks of the
   // watcher: another cycle (other data) is run then; every cycle's restart
   // must pass its checks.
   CrashOutcome o;
   for (uint32_t attempt = 0; attempt < 3 && !o.pruneStepHit; ++attempt) {
      cycle.seed = 40 + static_cast<uint32_t>(GetParam()) + 100 * attempt;
      o = RunCrashCycle(cycle);
      Record(o);
      EXPECT_TRUE(o.failures.empty()) << "killed at prune step " << GetParam() << ": " << Report(o);
   }
   EXPECT_TRUE(o.pruneStepHit) << "no prune reached step " << GetParam() << ": " << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashPruneStep, ::testing::Values(0, 1, 2, 3, 4, 5),
                         [](const ::testing::TestParamInfo<int>& i) { return "step" + std::to_string(i.param); });

// SIGKILL at a seeded moment inside the first combine of a disk prune, swept
// over its first 36 ms: the restarted server, before any session, lists
// only instances that open and read back, and leaves no node of the
// combine that no row names.
class CrashPruneCombineKill : public ::testing::TestWithParam<int> {};

TEST_P(CrashPruneCombineKill, RestartAloneOpensEveryListedInstance)
{
   std::mt19937 rng(900 + static_cast<uint32_t>(GetParam()));
   CrashCycle cycle;
   cycle.pruning = true;
   cycle.killInCombine = std::chrono::microseconds(3000 * GetParam() + static_cast<long>(rng() % 3000));
   cycle.seed = rng();
   const CrashOutcome o = RunCrashCycle(cycle);
   Record(o);
   EXPECT_TRUE(o.failures.empty()) << "killed " << cycle.killInCombine.count() << " us into the combine: " << Report(o);
   EXPECT_TRUE(o.pruneStepHit) << "no combine began: " << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Moments, CrashPruneCombineKill, ::testing::Range(0, 12));

// A management operation on the group, ended at a crash point on its path;
// the restarted server finishes it, or fails it so that it can be asked
// again.
struct OperationPointCase {
   const char* name;
   CrashOperation operation;
   std::vector<std::string> points;
};

const OperationPointCase kOperationPointCases[] = {
   {"MoveRightAfterItsStart", CrashOperation::kMove, {"crash.groupRightAfterMoveStart"}},
   {"MoveRightBeforeItsEnd", CrashOperation::kMove, {"crash.groupRightBeforeMoveEnd"}},
   {"MoveAfterAHelperInstance",
    CrashOperation::kMove,
    {"other.enforceDiskMoveHelper", "crash.diskInstanceMoveWithHelperIns"}},
   {"MoveAfterAnInstanceCopy", CrashOperation::kMove, {"crash.diskInstanceMoveDone"}},
   // The directory's copy fails, and the disks' moves are cancelled or
   // fail too; the server ends while the database goes back.
   {"MoveWhoseDirectoryFailedOnItsWayBack",
    CrashOperation::kMove,
    {"errors.groupDirMove", "crash.groupRightBeforeMoveEnd"}},
   {"MoveWhoseDiskMovesWereCancelledOnItsWayBack",
    CrashOperation::kMove,
    {"errors.groupDirMove", "errors.cancelAfterChildDiskCopy", "crash.groupRightBeforeMoveEnd"}},
   {"MoveWhoseDiskCopiesFailedOnItsWayBack",
    CrashOperation::kMove,
    {"errors.groupDirMove", "errors.diskCopy", "crash.groupRightBeforeMoveEnd"}},
   // Inside the revert of the promoted test image: its disks' removals are
   // scheduled, its row is still there.
   {"PromotionInsideTheTestImagesRevert", CrashOperation::kPromote, {"crash.duringTestImageDelete"}},
   // The group's rows gone, its database files not yet; then those gone,
   // its mapping not yet.
   {"RemovalBeforeItsDatabaseGoes", CrashOperation::kRemove, {"crash.beforeGroupDbUnlink"}},
   {"RemovalBeforeItsMappingGoes", CrashOperation::kRemove, {"crash.beforeGroupMappingRemove"}},
};

void PrintTo(const OperationPointCase& c, std::ostream* os) { *os << c.name; }

void RecordOperation(const CrashOutcome& o)
{
   Record(o);
   ::testing::Test::RecordProperty("operationEnd", o.operationEnd);
}

class CrashOperationPoint : public ::testing::TestWithParam<OperationPointCase> {};

TEST_P(CrashOperationPoint, RestartFinishesTheOperation)
{
   const OperationPointCase& c = GetParam();
   CrashCycle cycle;
   cycle.operation = c.operation;
   cycle.points = c.points;
   const CrashOutcome o = RunCrashCycle(cycle);
   RecordOperation(o);
   EXPECT_TRUE(o.crashPointHit) << Report(o);
   EXPECT_EQ(o.diedIn, CrashPhaseName(CrashPhase::kOperation)) << Report(o);
   EXPECT_TRUE(o.failures.empty()) << "ended: " << o.operationEnd << "\n" << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Points, CrashOperationPoint, ::testing::ValuesIn(kOperationPointCases),
                         [](const ::testing::TestParamInfo<OperationPointCase>& i) {
                            return std::string(i.param.name);
                         });

// SIGKILL as soon as the group database records a step of a management
// operation.
struct OperationStepCase {
   CrashOperation operation;
   std::string step;
};

std::vector<OperationStepCase> OperationStepCases()
{
   std::vector<OperationStepCase> out;
   for (CrashOperation op :
        {CrashOperation::kMove, CrashOperation::kRemove, CrashOperation::kPromote, CrashOperation::kWipe}) {
      for (const std::string& step : OperationSteps(op)) {
         out.push_back({op, step});
      }
   }
   return out;
}

void PrintTo(const OperationStepCase& c, std::ostream* os) { *os << CrashOperationName(c.operation) << " " << c.step; }

class CrashOperationStep : public ::testing::TestWithParam<OperationStepCase> {};

TEST_P(CrashOperationStep, RestartFinishesTheOperationFromTheRecordedStep)
{
   CrashCycle cycle;
   cycle.operation = GetParam().operation;
   cycle.killAtStep = GetParam().step;
   // As with the prune steps, a short step may pass between two looks of
   // the watcher on a loaded machine: other data is tried then.
   CrashOutcome o;
   for (uint32_t attempt = 0; attempt < 3 && !o.pruneStepHit; ++attempt) {
      cycle.seed = 70 + 100 * attempt;
      o = RunCrashCycle(cycle);
      RecordOperation(o);
      EXPECT_TRUE(o.failures.empty()) << "killed at " << GetParam().step << ", ended: " << o.operationEnd << "\n"
                                      << Report(o);
   }
   EXPECT_TRUE(o.pruneStepHit) << "the operation never showed step " << GetParam().step << ": " << Report(o);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashOperationStep, ::testing::ValuesIn(OperationStepCases()),
                         [](const ::testing::TestParamInfo<OperationStepCase>& i) {
                            return std::string(CrashOperationName(i.param.operation)) + "_" + i.param.step;
                         });

// Many cycles of random phases, moments, data and crash points.
TEST(CrashSoak, RandomKills)
{
   const char* env = std::getenv("TAVD_CRASH_SOAK_CYCLES");
   if (env == nullptr) {
      GTEST_SKIP() << "set TAVD_CRASH_SOAK_CYCLES to run the soak";
   }
   const int cycles = std::atoi(env);
   const char* seedText = std::getenv("TAVD_CRASH_SOAK_SEED");
   const uint32_t seed =
      seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
   std::mt19937 rng(seed);
   int died = 0, failed = 0, byPoint = 0, resyncs = 0;
   std::map<int, int> interrupted; // disk prunes found unfinished, by recorded step
   for (int n = 0; n < cycles; ++n) {
      CrashCycle cycle;
      cycle.seed = rng();
      // Every other cycle under a group that prunes as it goes.
      cycle.pruning = n % 2 == 1;
      // One cycle in four at a crash point, the rest by SIGKILL.
      if (rng() % 4 == 0) {
         const PointCase& c = kPointCases[rng() % std::size(kPointCases)];
         cycle.points = c.points;
         cycle.recoveryPoints = c.recoveryPoints;
         ++byPoint;
      } else {
         cycle.kill = true;
         cycle.killPhase = static_cast<CrashPhase>(rng() % static_cast<uint32_t>(CrashPhase::kOperation));
         cycle.killDelay = std::chrono::microseconds(rng() % (Span(cycle.killPhase).count() * 5 / 4));
      }
      const CrashOutcome o = RunCrashCycle(cycle);
      died += o.died ? 1 : 0;
      resyncs += o.fullSyncsAfterRestart;
      for (int p : o.interruptedPrunePhases) {
         ++interrupted[p];
      }
      if (!o.failures.empty()) {
         ++failed;
         ADD_FAILURE() << "cycle " << n << " (soak seed " << seed << ", " << (cycle.pruning ? "pruning, " : "")
                       << (cycle.kill ? std::string("kill ") + CrashPhaseName(cycle.killPhase) + " +" +
                                           std::to_string(cycle.killDelay.count()) + "us"
                                      : cycle.points[0])
                       << "): " << Report(o);
      }
   }
   std::printf("crash soak: %d cycles (%d at crash points, %d by SIGKILL), %d died mid-traffic, %d failed; "
               "%d disks synced again in full; seed %u\n",
               cycles, byPoint, cycles - byPoint, died, failed, resyncs, seed);
   for (const auto& [phase, count] : interrupted) {
      std::printf("crash soak: %d disk prunes found unfinished at step %d\n", count, phase);
   }
}

// SIGKILL at random moments of removals and moves (scripts/crash-soak
// --operations): TAVD_CRASH_SOAK_REMOVALS removals and TAVD_CRASH_SOAK_MOVES
// moves, in a random order, each killed a random time into the operation, up
// to a quarter past the time the operation takes without a kill (measured
// first, on this machine); the restarted server must finish the operation or
// fail it truthfully, and leave nothing that a restart would not clean up.
// TAVD_CRASH_SOAK_MOVE_POINTS (comma-separated, e.g.
// "errors.groupDirMove,errors.diskCopy") makes every move fail so: the kills
// then land on its way back as well. Skipped without them.
TEST(CrashSoak, OperationKills)
{
   const char* removalsText = std::getenv("TAVD_CRASH_SOAK_REMOVALS");
   const char* movesText = std::getenv("TAVD_CRASH_SOAK_MOVES");
   if (removalsText == nullptr && movesText == nullptr) {
      GTEST_SKIP() << "set TAVD_CRASH_SOAK_REMOVALS or TAVD_CRASH_SOAK_MOVES to run the soak";
   }
   const char* seedText = std::getenv("TAVD_CRASH_SOAK_SEED");
   const uint32_t seed =
      seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
   std::mt19937 rng(seed);
   struct Tally {
      int count = 0;
      std::chrono::microseconds span{0};
      int died = 0, failed = 0;
      int byQuarter[5] = {}; // kill moments by quarter of the span (the fifth: past it)
      std::map<std::string, int> ends;
   };
   // Points that make the moves fail.
   std::vector<std::string> movePoints;
   if (const char* text = std::getenv("TAVD_CRASH_SOAK_MOVE_POINTS")) {
      std::istringstream in(text);
      for (std::string point; std::getline(in, point, ',');) {
         if (!point.empty()) {
            movePoints.push_back(point);
         }
      }
   }
   auto failing = [&movePoints](CrashCycle& c) {
      if (c.operation == CrashOperation::kMove && !movePoints.empty()) {
         c.points = movePoints;
         c.operationMayFail = true;
      }
   };
   std::map<CrashOperation, Tally> tallies;
   std::vector<CrashOperation> order;
   tallies[CrashOperation::kRemove].count = removalsText != nullptr ? std::atoi(removalsText) : 0;
   tallies[CrashOperation::kMove].count = movesText != nullptr ? std::atoi(movesText) : 0;
   for (auto& [op, t] : tallies) {
      order.insert(order.end(), static_cast<size_t>(std::max(0, t.count)), op);
      if (t.count <= 0) {
         continue;
      }
      // How long the operation runs here without a kill: the middle of
      // three runs, since one of them may stall on a loaded machine.
      std::vector<double> millis;
      for (int i = 0; i < 3; ++i) {
         CrashCycle quiet;
         quiet.operation = op;
         quiet.seed = rng();
         failing(quiet);
         const CrashOutcome o = RunCrashCycle(quiet);
         ASSERT_TRUE(o.failures.empty()) << "the " << CrashOperationName(op) << " without a kill: " << Report(o);
         ASSERT_FALSE(o.phaseMillis.empty());
         millis.push_back(o.phaseMillis.back());
      }
      std::sort(millis.begin(), millis.end());
      t.span = std::chrono::microseconds(static_cast<long>(millis[1] * 1000));
   }
   std::shuffle(order.begin(), order.end(), rng);
   for (size_t n = 0; n < order.size(); ++n) {
      Tally& t = tallies[order[n]];
      CrashCycle cycle;
      cycle.operation = order[n];
      cycle.seed = rng();
      failing(cycle);
      cycle.kill = true;
      cycle.killPhase = CrashPhase::kOperation;
      cycle.killDelay = std::chrono::microseconds(rng() % static_cast<uint32_t>(t.span.count() * 5 / 4 + 1));
      ++t.byQuarter[std::min<long>(4, cycle.killDelay.count() * 4 / std::max<long>(1, t.span.count()))];
      const CrashOutcome o = RunCrashCycle(cycle);
      t.died += o.died ? 1 : 0;
      // A failure's own text differs from cycle to cycle.
      const std::string end = o.operationEnd.rfind("failed (", 0) == 0 ? "failed, then done again" : o.operationEnd;
      ++t.ends[o.failures.empty() ? end : "(found a fault)"];
      if (!o.failures.empty()) {
         ++t.failed;
         ADD_FAILURE() << "cycle " << n << " (soak seed " << seed << ", " << CrashOperationName(order[n]) << " killed +"
                       << cycle.killDelay.count() << "us, ended: " << o.operationEnd << "): " << Report(o);
      }
   }
   for (const auto& [op, t] : tallies) {
      if (t.count <= 0) {
         continue;
      }
      std::printf("crash soak: %d %ss killed at random moments over 0-%ld ms (the %s took %ld ms unkilled; kills by "
                  "quarter of that: %d, %d, %d, %d, %d past it), %d died with the %s under way, %d failed; seed %u\n",
                  t.count, CrashOperationName(op), static_cast<long>(t.span.count() * 5 / 4000), CrashOperationName(op),
                  static_cast<long>(t.span.count() / 1000), t.byQuarter[0], t.byQuarter[1], t.byQuarter[2],
                  t.byQuarter[3], t.byQuarter[4], t.died, CrashOperationName(op), t.failed, seed);
      for (const auto& [end, count] : t.ends) {
         std::printf("crash soak:   %s %s: %d\n", CrashOperationName(op), end.c_str(), count);
      }
   }
}

} // namespace
