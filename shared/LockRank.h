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
   REQUESTLOCK = 505,
   REPLICAGROUPINSTANCE = 506,
   REPLICAGROUP = 507,
   ACTIVEDISK = 508,
   GROUPREMOTECACHE = 509,
   LOCALDISK = 510,
   LOCALFILE = 511,
   PERSISTENTCLEANUP = 512,
   REPLICAGROUPIMAGE = 513,
   BACKUPSTATELOCK = 514,
   BACKUPLOCALFILE = 515,
   STORAGEMANAGER = 516,
   STORAGEMANAGER_HOST = 517,
   STORAGEMANAGER_DS = 518,
   WYDCONNECTIONLOCK = 519,
   KELPDCONNECTIONLOCK = 520,
   TAVZWCONNECTIONLOCK = 521,
   TAVAGENTCONNECTIONLOCK = 522,
   TAVKEYSERVERCONNECTIONLOCK = 523,
   HOSTIMPL = 524,
   REMOTETASK = 525,
   STORAGEMAP = 526,
   WATCHDOG = 527,
   OLT_CONNECTION = 528,
   BUNDLE = 529,
   PARENTLRO = 530,
   CHILDLRO = 531,
   GRANDCHILDLRO = 532,
   GRANDGRANDCHILDLRO = 533,
   REPLICATASK = 534,
   REPLICATASKMANAGER = 535,
   REPLICAVIRTUALMACHINE = 536,
   REPLICATIONMANAGER = 537,
   TAVMANAGER = 538,
   TRANSPORTSERVICE = 539,
   LEAF = 540,
};

// The rank's name for 500..540, "UNRANKED" for -1, "UNKNOWN" otherwise.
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
