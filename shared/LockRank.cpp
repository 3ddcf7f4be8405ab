/*
 * Checks that threads take their ranked locks in an order that never goes down. NoteAcquire
 * compares a new rank with those the calling thread holds, reports a violation to the installed
 * handler or else to the log, then records the rank; NoteRelease removes it. The held list is per
 * thread, while the switch and the handler are shared by the process.
 */
#include "shared/LockRank.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace LockRank {

namespace {

// Indexed by rank minus NETWORK_LISTENER, so the order must match the enum; the assertion below
// checks just the count.
const char* const kNames[] = {
   "NETWORK_LISTENER",
   "CLIENTCONNECTION",
   "HIERARCHY",
   "SYNCPRUNELOCK",
   "GROUPSTATE",
   "PROMOTIONSETTLE",
   "REQUESTLOCK",
   "REPLICAGROUPINSTANCE",
   "REPLICAGROUP",
   "ACTIVEDISK",
   "GROUPREMOTECACHE",
   "LOCALDISK",
   "LOCALFILE",
   "PERSISTENTCLEANUP",
   "REPLICAGROUPIMAGE",
   "BACKUPSTATELOCK",
   "BACKUPLOCALFILE",
   "STORAGEMANAGER",
   "STORAGEMANAGER_HOST",
   "STORAGEMANAGER_DS",
   "WYDCONNECTIONLOCK",
   "KELPDCONNECTIONLOCK",
   "TAVZWCONNECTIONLOCK",
   "TAVAGENTCONNECTIONLOCK",
   "TAVKEYSERVERCONNECTIONLOCK",
   "HOSTIMPL",
   "REMOTETASK",
   "STORAGEMAP",
   "WATCHDOG",
   "OLT_CONNECTION",
   "BUNDLE",
   "PARENTLRO",
   "CHILDLRO",
   "GRANDCHILDLRO",
   "GRANDGRANDCHILDLRO",
   "REPLICATASK",
   "REPLICATASKMANAGER",
   "REPLICAVIRTUALMACHINE",
   "REPLICATIONMANAGER",
   "TAVMANAGER",
   "TRANSPORTSERVICE",
   "LEAF",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == LEAF - NETWORK_LISTENER + 1);

thread_local std::vector<LockRankNum> tHeld;

#ifdef NDEBUG
std::atomic<bool> gChecking{false};
#else
std::atomic<bool> gChecking{true};
#endif

std::mutex gHandlerMutex;
// Held by shared pointer so that a running report keeps its handler while another thread replaces
// it.
std::shared_ptr<const ViolationHandler> gHandler;

void DefaultHandler(LockRankNum held, LockRankNum taking)
{
   Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR,
                        "Lock order violation: taking %1 (%2) while holding %3 (%4)", ToString(taking), int32_t(taking),
                        ToString(held), int32_t(held));
}

} // namespace

const char* ToString(LockRankNum rank)
{
   if (rank == UNRANKED) {
      return "UNRANKED";
   }
   if (rank < NETWORK_LISTENER || rank > LEAF) {
      return "UNKNOWN";
   }
   return kNames[rank - NETWORK_LISTENER];
}

bool Unranked(LockRankNum rank) { return rank == UNRANKED; }

void SetViolationHandler(ViolationHandler handler)
{
   std::shared_ptr<const ViolationHandler> h;
   if (handler) {
      h = std::make_shared<const ViolationHandler>(std::move(handler));
   }
   std::lock_guard<std::mutex> g(gHandlerMutex);
   gHandler = std::move(h);
}

void SetChecking(bool on) { gChecking.store(on, std::memory_order_relaxed); }

bool IsChecking() { return gChecking.load(std::memory_order_relaxed); }

void NoteAcquire(LockRankNum rank, bool check)
{
   if (rank == UNRANKED || !IsChecking()) {
      return;
   }
   if (check && !tHeld.empty()) {
      // The highest held rank counts, not the latest, since locks may be released in any order or
      // taken unchecked. An equal rank passes.
      const LockRankNum highest = *std::max_element(tHeld.begin(), tHeld.end());
      if (highest > rank) {
         std::shared_ptr<const ViolationHandler> h;
         {
            // The handler is copied here and called after unlocking, so it may itself call
            // SetViolationHandler.
            std::lock_guard<std::mutex> g(gHandlerMutex);
            h = gHandler;
         }
         if (h) {
            (*h)(highest, rank);
         } else {
            DefaultHandler(highest, rank);
         }
      }
   }
   // Recorded even after a violation or without a check, so that the release finds its entry.
   tHeld.push_back(rank);
}

void NoteRelease(LockRankNum rank)
{
   if (rank == UNRANKED || !IsChecking()) {
      return;
   }
   // Searches from the newest entry and removes one of several equal ranks. base() points one past
   // a reverse iterator's element, hence the step by next.
   auto it = std::find(tHeld.rbegin(), tHeld.rend(), rank);
   if (it != tHeld.rend()) {
      tHeld.erase(std::next(it).base());
   }
}

std::vector<LockRankNum> HeldRanks() { return tHeld; }

} // namespace LockRank
