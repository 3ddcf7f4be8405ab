// CrashHarness: tavd-bin ended in the middle of replication traffic, by a
// fired crash point or by SIGKILL, then restarted on the same host folder,
// and what the restarted server finds checked against what the source was
// told.
//
// One cycle, on a fresh host folder with one group of two disks:
//  1. tavd-bin starts with the cycle's crash points set to level 1 (they
//     always fire) and a source's traffic is driven into it, phase by phase:
//     a full sync of both disks, a delta into a new instance, the instance's
//     configuration files (one in two pieces), the instance's completion
//     (one snapshot per disk), a second instance, an extension of both disks
//     and an instance written past the old end. The traffic stops where the
//     server dies; a SIGKILL cycle kills it a chosen time after its phase
//     begins.
//  2. The server starts again (with the cycle's recovery points, when it has
//     any: a crash while it rolls back, after which it starts once more).
//     Before any session, every instance it lists is opened through the
//     paths the instance query gives and read back against what the source
//     sealed in it, and (in a pruning cycle) no prune is left unfinished.
//     Then a new session activates the group, and the server is stopped.
//  3. Checked with the server stopped: every SQLite file under the folder
//     passes "PRAGMA integrity_check"; no disk is left with a half-made
//     instance and no current instance is left with nothing to wait for
//     (rolled back, or rolled forward, at activation); every instance the
//     source saw complete is complete, and every complete instance holds
//     exactly the bytes and configuration files sent for it; the running
//     point of each disk holds every acknowledged write (writes in flight at
//     the crash may read either way); no disk or configuration file is left
//     in the group's folders that no database row names.
//  4. The server starts once more and takes a new instance for both disks,
//     which must complete and read back.
//
// A cycle with an operation drives the traffic up to the second instance,
// then runs an operation on the group (a move of the whole group to a
// second datastore while a third instance is written, the group's removal,
// the promotion of a test image, or the wipe of its instances) and ends the
// server in it: at a crash point on its path, by SIGKILL as soon as the
// group database records one of its steps, or by SIGKILL a chosen time
// after it began. The restarted server must finish the operation by
// itself, or fail it so that the same request made again succeeds (a
// move's task must report what the move recorded, and success once every
// piece moved); the
// checks then look at the group where the operation left it (a moved group
// at its new place, with nothing left at the old one once its cleanups ran,
// and mapped on one datastore only; a removed group gone but for its base
// disks; a promoted instance whose promoted disks read as the instance with
// the test run's writes, the instance itself unchanged; a wiped group left
// with its base disks only, which a full sync fills again).
//
// The model of what was acknowledged is the source's: an update, a file
// piece, a snapshot is known done when its answer was a success, unknown
// when the server died with it in flight, and known not done when it was
// never sent.
//
// Threads: one cycle runs on the caller's thread (plus a sender and, for a
// SIGKILL cycle, a killer thread of its own). One cycle at a time in a
// process: the group's disks are read through the process-wide volumes root.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TavTest {

// The phases of the traffic, in the order they run.
enum class CrashPhase {
   kFullSync,
   kDelta,
   kConfigFile,
   kInstanceCompletion,
   kSecondInstance,
   kDiskExtension,
   kAfterExtension,
   // The cycle's operation (after the second instance, in place of the
   // extension's phases).
   kOperation,
   kCount
};
const char* CrashPhaseName(CrashPhase phase);

enum class CrashOperation {
   kNone,
   // The machine's move to ds2 (its directory, database and both disks),
   // while a third instance is written.
   kMove,
   // The group's removal.
   kRemove,
   // The promotion of a test image of the second instance, into which the
   // test run wrote a block on each disk (the group then lives on the
   // distributed storage's XRA kind, which a promotion needs).
   kPromote,
   // The wipe of all the group's instances the server starts once the
   // source's sessions failed to activate the group too often: a link of the
   // first disk's chain, between its base and its running point, is lost
   // while the server runs, and the source connects again until the server
   // gives up on the instances. The checks then look for a group of base disks only.
   kWipe,
};
const char* CrashOperationName(CrashOperation op);
// The steps the operation records in the group database, in the order it
// takes them (a move's disk and directory pieces interleave).
std::vector<std::string> OperationSteps(CrashOperation op);

// A system call of one kind refused while the traffic runs: the Nth call of
// the kind on a file under the host's datastores fails with the errno (see
// tests/support/RefusalShim.c for the kinds and errnos).
struct CallRefusal {
   std::string call;  // open, write, sync, rename, unlink, mkdir, truncate, fallocate, aio, thread
   std::string error; // ENOSPC, EIO, ..., or "short"
   long nth = 1;
   // How many calls from the Nth on are refused (0: all of them).
   long times = 1;
   // Only calls on files below this folder of the volumes (a datastore, say)
   // and whose path holds `name` count, when set.
   std::string under;
   std::string name;
};

struct CrashCycle {
   // Crash points set to 1 for the run that takes the traffic.
   std::vector<std::string> points;
   // Crash points set to 1 for the first restart; that run must die too
   // (while it recovers), and one more start recovers.
   std::vector<std::string> recoveryPoints;
   // SIGKILL this long after the phase begins, instead of (or beside) points.
   bool kill = false;
   CrashPhase killPhase = CrashPhase::kFullSync;
   std::chrono::microseconds killDelay{0};
   // Seeds the data and the offsets of the writes.
   uint32_t seed = 1;
   // The group keeps only its newest instance (no retention policy), so
   // every completion and the extension prune older instances while the
   // traffic runs and the kill lands in a prune as often as not. The checks
   // then accept an acknowledged instance gone once a newer acknowledged
   // one is kept, and never read an instance whose prune was begun.
   bool pruning = false;
   // With pruning: SIGKILL as soon as the group database shows a disk prune
   // at this recorded step (0: an instance marked pruned whose disk prunes
   // recorded nothing yet), whatever the traffic is doing; -1 for none.
   int killAtPruneStep = -1;
   // With pruning: SIGKILL this long after the server logs the start of its
   // first combine of a disk prune, whatever the traffic is doing; negative
   // for none.
   std::chrono::microseconds killInCombine{-1};
   // The management operation after the traffic; with one, a SIGKILL cycle
   // (kill) whose killPhase is kOperation kills killDelay after it began.
   CrashOperation operation = CrashOperation::kNone;
   // With an operation: SIGKILL as soon as the group database shows this
   // step of it (OperationSteps); empty for none.
   std::string killAtStep;
   // The points make the operation fail (a move's directory or disk copy,
   // say): its failure before anything ended the server is no fault; the
   // restarted server must report it and the operation asked again succeed.
   bool operationMayFail = false;
   // The refusal for the run that takes the traffic, in place of crash
   // points. The server must live through it: a refused request ends the
   // traffic (the source counts it unknown), the group takes a session and
   // an instance again in the same run, and a stop ends within 30 s. The
   // operation may fail under it; the restarted server, without the
   // refusal, must then keep every acknowledged instance as the other
   // cycles do.
   std::optional<CallRefusal> refusal;
   // The group's recovery file is written as backup mode writes it.
   bool backupMode = false;
};

struct CrashOutcome {
   // The server ended before the traffic did, and in which phase.
   bool died = false;
   std::string diedIn;
   // The crash point's line was in the log of the run that died.
   bool crashPointHit = false;
   // The kill at killAtPruneStep, killAtStep or killInCombine was sent: the
   // step (or the combine) was seen.
   bool pruneStepHit = false;
   // How the restarted server ended the operation: "finished by itself",
   // "failed, then done again", or what went wrong.
   std::string operationEnd;
   // What the checks found wrong; empty when the cycle passed.
   std::vector<std::string> failures;
   // How many instances the restarted server listed before any session
   // (each was opened through the instance query and read back).
   size_t listedBeforeSession = 0;
   // Disks the restarted server asked to be synced again in full before it
   // took a new instance (it no longer trusted their content).
   int fullSyncsAfterRestart = 0;
   // The recorded step of each disk prune the restarted server found
   // unfinished (a pruning cycle), read before its next prune pass.
   std::vector<int> interruptedPrunePhases;
   // How long each phase that ran took, in its order, in milliseconds.
   std::vector<double> phaseMillis;
   // With a refusal: the shim's line for the refused call (empty when the
   // traffic made fewer calls of the kind), and what the source was refused.
   std::string refusedCall;
   std::vector<std::string> refusals;
   // Where the host folder is (kept when TAVD_KEEP_TEST_DIRS is set) and the
   // standard error of every run, for a failure report.
   std::string hostRoot;
   std::string logs;
};

// Runs one cycle; never throws for what the server does (a failure is
// reported in the outcome), only when the test machine cannot run one.
CrashOutcome RunCrashCycle(const CrashCycle& cycle);

} // namespace TavTest
