// tavd-bin with one system call refused while replication traffic and an
// operation run, in the manner of an I/O-error test: the Nth call of a kind
// on the datastores' files fails with a chosen errno (tests/support/
// RefusalShim.c), then the server is stopped and started again without the
// refusal. Every cycle checks (tests/support/CrashHarness.h): no abort, a
// stop that ends within 30 s, a group that takes a session and an instance
// again once the refusal is behind it, and after the restart every
// acknowledged instance listed and equal, every database passing its
// integrity check, and no row naming a missing file nor a file no row names.
//
// The cases below are a sample of the whole sweep. TAVD_REFUSAL_SWEEP=
// "call:errno:scenario" runs RefusalSweep.OneKind over N = 1, 1 + step, ...
// until the scenario makes fewer calls of the kind (TAVD_REFUSAL_FIRST_N,
// default 1; TAVD_REFUSAL_STEP, default 1; TAVD_REFUSAL_MAX_N, default 400),
// one line per run ("refusal-run <call> <errno> <scenario> <N> <outcome>
// <refused path>"), counting only the calls on a datastore's files whose
// path holds a text when TAVD_REFUSAL_UNDER and TAVD_REFUSAL_NAME say so;
// scripts/
// refusal-sweep runs every kind so and prints the table.
#include "tests/support/CrashHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using namespace TavTest;

namespace {

struct Scenario {
   const char* name;
   CrashOperation operation;
   bool pruning;
   bool backupMode;
};

// The traffic of every scenario: full syncs, deltas with configuration
// files, instance completions; then the scenario's own part.
const Scenario kScenarios[] = {
   // ... a second instance, a disk extension and an instance past it
   {"sync", CrashOperation::kNone, false, false},
   // the same, the group keeping only its newest instance (every completion
   // prunes)
   {"prune", CrashOperation::kNone, true, false},
   // a test image of the second instance, written to and promoted
   {"promote", CrashOperation::kPromote, false, false},
   // the group's move to a second datastore while a third instance comes
   {"move", CrashOperation::kMove, false, false},
   // the group's removal
   {"remove", CrashOperation::kRemove, false, false},
   // the move with the recovery file written as backup mode writes it
   {"backup-move", CrashOperation::kMove, false, true},
};

const Scenario* FindScenario(const std::string& name)
{
   for (const Scenario& s : kScenarios) {
      if (name == s.name) {
         return &s;
      }
   }
   return nullptr;
}

CrashOutcome RunRefused(const Scenario& s, const CallRefusal& refusal)
{
   CrashCycle cycle;
   cycle.operation = s.operation;
   cycle.pruning = s.pruning;
   cycle.backupMode = s.backupMode;
   cycle.refusal = refusal;
   cycle.seed = static_cast<uint32_t>(refusal.nth) * 7 + 3;
   return RunCrashCycle(cycle);
}

std::string Report(const CrashOutcome& o)
{
   std::ostringstream s;
   s << "refused: " << (o.refusedCall.empty() ? "(not reached)" : o.refusedCall) << ", host folder " << o.hostRoot
     << "\n";
   for (const auto& r : o.refusals) {
      s << "  refused to the source: " << r << "\n";
   }
   for (const auto& f : o.failures) {
      s << "  " << f << "\n";
   }
   if (!o.failures.empty() && std::getenv("TAVD_CRASH_SHOW_LOGS") != nullptr) {
      s << o.logs;
   }
   return s.str();
}

struct RefusalCase {
   const char* scenario;
   const char* call;
   const char* error;
   long nth;
   // A fault known and not mended yet: the case is skipped, saying which,
   // unless TAVD_REFUSAL_KNOWN is set.
   const char* known = nullptr;
   // Only the calls on one datastore's files whose path holds `name` count.
   const char* under = "";
   const char* name = "";
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
   *os << c.scenario << " " << c.call << " " << c.error << " #" << c.nth;
}

// A sample of the sweep: every kind of call in the scenarios where it
// matters, at calls of the full sync, the instances and the operation.
const RefusalCase kSample[] = {
   {"sync", "open", "EMFILE", 3},
   {"sync", "open", "ENOSPC", 40},
   {"sync", "write", "ENOSPC", 5},
   {"sync", "write", "EIO", 60},
   {"sync", "write", "short", 30},
   {"sync", "sync", "EIO", 10},
   {"prune", "sync", "EIO", 40},
   {"prune", "unlink", "EIO", 3,
    "a prune whose unlink of a disk-instance file is refused leaves the file, named by no row and no cleanup"},
   {"prune", "rename", "EIO", 2},
   {"sync", "truncate", "ENOSPC", 2},
   {"sync", "fallocate", "ENOSPC", 1},
   {"sync", "aio", "EIO", 20,
    "an asynchronous write whose completion is refused in a delta: the next instance "
    "sometimes differs from what was sent at a block of the refused disk"},
   {"sync", "mkdir", "EACCES", 2},
   {"promote", "rename", "EIO", 6},
   // The rename that puts a test image's disk in place.
   {"promote", "rename", "EIO", 1, nullptr, "", "tavimagedisk"},
   {"promote", "open", "EROFS", 120},
   {"move", "sync", "EIO", 60},
   // The last flush of the new mapping database's commits on the move's
   // destination (its creation, then the group's row) fails once durable.
   {"move", "sync", "EIO", 4, nullptr, "ds2", "mapping.db"},
   {"move", "sync", "EIO", 8, nullptr, "ds2", "mapping.db"},
   {"backup-move", "sync", "EIO", 8, nullptr, "ds2", "mapping.db"},
   {"move", "unlink", "EIO", 2},
   // The removal of the moved group's old database, or of its journal.
   {"move", "unlink", "EIO", 1, nullptr, "ds1", "groupdb.db"},
   {"move", "unlink", "EIO", 2, nullptr, "ds1", "groupdb.db"},
   {"move", "write", "ENOSPC", 150},
   {"remove", "unlink", "EIO", 1},
   {"backup-move", "open", "EACCES", 80},
   // Known faults, to be run again once mended (TAVD_REFUSAL_KNOWN=1).
   {"sync", "thread", "EAGAIN", 1, "a thread refused at start-up ends the server (uncaught std::system_error)"},
   {"sync", "thread", "EAGAIN", 41, "a thread refused during the first session ends the server"},
   {"sync", "aio", "EIO", 41},
   {"move", "sync", "EIO", 65},
   {"move", "sync", "EIO", 105},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ServerLivesAndKeepsEverythingAcknowledged)
{
   const RefusalCase& c = GetParam();
   if (c.known != nullptr && std::getenv("TAVD_REFUSAL_KNOWN") == nullptr) {
      GTEST_SKIP() << "known: " << c.known;
   }
   const Scenario* s = FindScenario(c.scenario);
   ASSERT_NE(s, nullptr);
   const CrashOutcome o = RunRefused(*s, CallRefusal{c.call, c.error, c.nth, 1, c.under, c.name});
   ::testing::Test::RecordProperty("refused", o.refusedCall);
   EXPECT_TRUE(o.failures.empty()) << Report(o);
}

std::string CaseName(const ::testing::TestParamInfo<RefusalCase>& i)
{
   std::string name = std::string(i.param.scenario) + "_" + i.param.call + "_" + i.param.error + "_" +
                      std::to_string(i.param.nth) +
                      (*i.param.name != '\0' ? std::string("_of_") + i.param.name : std::string());
   for (char& ch : name) {
      if (ch == '-' || ch == '.') {
         ch = '_';
      }
   }
   return name;
}

INSTANTIATE_TEST_SUITE_P(Sample, Refusal, ::testing::ValuesIn(kSample), CaseName);

long EnvNumber(const char* name, long otherwise)
{
   const char* v = std::getenv(name);
   return v != nullptr ? std::atol(v) : otherwise;
}

TEST(RefusalSweep, OneKind)
{
   const char* env = std::getenv("TAVD_REFUSAL_SWEEP");
   if (env == nullptr) {
      GTEST_SKIP() << "set TAVD_REFUSAL_SWEEP=call:errno:scenario to run the sweep (scripts/refusal-sweep)";
   }
   std::string spec = env;
   const size_t a = spec.find(':'), b = spec.rfind(':');
   ASSERT_TRUE(a != std::string::npos && b != a) << spec;
   const std::string call = spec.substr(0, a), error = spec.substr(a + 1, b - a - 1);
   const Scenario* s = FindScenario(spec.substr(b + 1));
   ASSERT_NE(s, nullptr) << spec;
   const long step = std::max(1L, EnvNumber("TAVD_REFUSAL_STEP", 1));
   const long maxN = EnvNumber("TAVD_REFUSAL_MAX_N", 400);
   int failed = 0;
   for (long n = std::max(1L, EnvNumber("TAVD_REFUSAL_FIRST_N", 1)); n <= maxN; n += step) {
      const char* under = std::getenv("TAVD_REFUSAL_UNDER");
      const char* name = std::getenv("TAVD_REFUSAL_NAME");
      const CrashOutcome o =
         RunRefused(*s, CallRefusal{call, error, n, 1, under != nullptr ? under : "", name != nullptr ? name : ""});
      std::string outcome = o.refusedCall.empty() ? "not-reached" : o.failures.empty() ? "ok" : "FAILED";
      // The refused call's path, after the datastores' root.
      const size_t at = o.refusedCall.find("/kvol/volumes/");
      const std::string where = at == std::string::npos ? "-" : o.refusedCall.substr(at + 14);
      std::printf("refusal-run %s %s %s %ld %s %s%s%s\n", call.c_str(), error.c_str(), s->name, n, outcome.c_str(),
                  where.c_str(), o.failures.empty() ? "" : " ", o.failures.empty() ? "" : o.failures.front().c_str());
      std::fflush(stdout);
      if (!o.failures.empty()) {
         ++failed;
         ADD_FAILURE() << call << " " << error << " #" << n << " in " << s->name << ": " << Report(o);
      }
      if (o.refusedCall.empty()) {
         break;
      }
   }
   EXPECT_EQ(failed, 0);
}

} // namespace
