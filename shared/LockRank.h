// The lock-rank table: every kind of lock of the system has a rank, and a
// thread takes locks in increasing rank, from NETWORK_LISTENER (outermost) to
// LEAF (under which no other lock is taken).
//
// Ranked lock objects (RankLockableObjectImpl and its siblings) that are
// given a rank report each acquisition and release here; a thread that takes
// a ranked lock while it holds one of a higher rank breaks the lock order,
// and the violation handler is called before the lock is taken (so a
// deadlock that follows still leaves the report). Locks of equal rank may
// nest: the table orders kinds, not objects of one kind. Unranked locks are
// not tracked. A try-lock cannot deadlock and is never checked, but a lock
// it takes is tracked.
//
// The bookkeeping is a checking aid for tests and debug builds: it is off in a
// release build unless a program turns it on (test programs do), and while
// it is off acquisitions and releases are not recorded at all.
//
// A replication group's locks take these places (the plain mutexes among
// them are not checked at run time, but keep their place in the order):
//   HIERARCHY      the group-operation lock (GroupOperationGuard), then a
//                  disk's mutex (the completion of the disk's instance)
//   SYNCPRUNELOCK  the instance lock, then the prune lock and a disk's
//                  chain lock
//   GROUPSTATE     the group state's own reader-writer lock
//   PROMOTIONSETTLE
//                  the group's promotion lock, held while what an
//                  unfinished promotion left is settled (a promotion waits
//                  for it only once it has let the group's locks go)
//   REQUESTLOCK    the request lock, and the drain of its holders that
//                  blocking a disk waits for
// A holder of the request lock waits for none of the locks before it: a
// prune holds them while it waits for the request lock's holders to drain.
//
// Thread safety: the held ranks are per thread; checking may be turned on or
// off from any thread (do it before the threads under test take locks); the handler may be replaced
// at any time from any thread, and is called on the thread that broke the
// order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace LockRank {

enum LockRankNum : int32_t {
   UNRANKED = -1,
   NETWORK_LISTENER = 500,
   CLIENTCONNECTION = 501,
   HIERARCHY = 502,
   SYNCPRUNELOCK = 503,
   GROUPSTATE = 504,
   PROMOTIONSETTLE = 505,
   REQUESTLOCK = 506,
   REPLICAGROUPINSTANCE = 507,
   REPLICAGROUP = 508,
   ACTIVEDISK = 509,
   GROUPREMOTECACHE = 510,
   LOCALDISK = 511,
   LOCALFILE = 512,
   PERSISTENTCLEANUP = 513,
   REPLICAGROUPIMAGE = 514,
   BACKUPSTATELOCK = 515,
   BACKUPLOCALFILE = 516,
   STORAGEMANAGER = 517,
   STORAGEMANAGER_HOST = 518,
   STORAGEMANAGER_DS = 519,
   WYDCONNECTIONLOCK = 520,
   KELPDCONNECTIONLOCK = 521,
   TAVZWCONNECTIONLOCK = 522,
   TAVAGENTCONNECTIONLOCK = 523,
   TAVKEYSERVERCONNECTIONLOCK = 524,
   HOSTIMPL = 525,
   REMOTETASK = 526,
   STORAGEMAP = 527,
   WATCHDOG = 528,
   OLT_CONNECTION = 529,
   BUNDLE = 530,
   PARENTLRO = 531,
   CHILDLRO = 532,
   GRANDCHILDLRO = 533,
   GRANDGRANDCHILDLRO = 534,
   REPLICATASK = 535,
   REPLICATASKMANAGER = 536,
   REPLICAVIRTUALMACHINE = 537,
   REPLICATIONMANAGER = 538,
   TAVMANAGER = 539,
   TRANSPORTSERVICE = 540,
   LEAF = 541,
};

// The rank's name for 500..541, "UNRANKED" for -1, "UNKNOWN" otherwise.
const char* ToString(LockRankNum rank);
// True only for UNRANKED.
bool Unranked(LockRankNum rank);

// Called with the highest rank the thread holds and the lower rank it is
// about to take.
using ViolationHandler = std::function<void(LockRankNum held, LockRankNum taking)>;

// Replaces the handler; an empty function restores the default, which logs
// the violation at error level on the "Misc" channel.
void SetViolationHandler(ViolationHandler handler);

// Bookkeeping of the ranked lock objects. NoteAcquire checks the order (when
// check is true) and records the rank; NoteRelease forgets the most recent
// acquisition of the rank. Unranked values are ignored.
void NoteAcquire(LockRankNum rank, bool check = true);
void NoteRelease(LockRankNum rank);

// Turns the bookkeeping on or off for the whole process. It starts on in a
// build without NDEBUG and off otherwise.
void SetChecking(bool on);
bool IsChecking();

// The ranks the calling thread holds, oldest first.
std::vector<LockRankNum> HeldRanks();

} // namespace LockRank
