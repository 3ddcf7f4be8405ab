/*
 * Starts the heavy operations a few at a time and keeps the set of running ones. StartThrottled
 * hands an operation to its kind's queue, which starts it or holds it back; each return frees a
 * slot and pulls the next from the front. The running set is kept twice under one lock, as a whole
 * and by group. The two waits cancel what is left, sleep, and look again when Unregister
 * broadcasts.
 */
#include "server/lro/LroRegistry.h"

#include <map>
#include <vector>

#include "server/core/OpIdUtil.h"
#include "server/lro/TavLroOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

LroRegistry* g_testRegistry = nullptr;

// No default label, so a compiler that checks enum switches can report a kind added without a
// case. A value outside the enum gives 0, and a queue with limit 0 starts nothing.
uint32_t LimitOf(LroKind kind)
{
   switch (kind) {
      case LroKind::create: return TavLroOptions::createGroupConcurrency;
      case LroKind::load: return TavLroOptions::loadGroupConcurrency;
      case LroKind::recover: return TavLroOptions::recoverGroupConcurrency;
      case LroKind::remove: return TavLroOptions::removeGroupConcurrency;
      case LroKind::release: return TavLroOptions::releaseGroupConcurrency;
      case LroKind::unconfigure: return TavLroOptions::unconfigureGroupConcurrency;
   }
   return 0;
}

// Classes and kPlatformThreadPool share one number range, and StartLro tests for the pool first,
// so a work queue class numbered 9 would be taken for the pool.
uint32_t QueueOf(LroKind kind)
{
   switch (kind) {
      case LroKind::create:
      case LroKind::release: return TavLroThrottleQueue::kPlatformThreadPool;
      default: return TavWorkQueue::ConsolidationWorkQueue;
   }
}

// Only the kinds listed here get a queue; for one left out, at() in StartThrottled would throw.
constexpr LroKind kKinds[] = {LroKind::create, LroKind::load,    LroKind::recover,
                              LroKind::remove, LroKind::release, LroKind::unconfigure};

} // namespace

// ---- throttle queue --------------------------------------------------------

TavLroThrottleQueue::TavLroThrottleQueue(uint32_t queueClass, uint32_t limit)
   : _queueClass(queueClass),
     _limit(limit)
{}

void TavLroThrottleQueue::Enqueue(TavLro* lro)
{
   Kernix::System::ScopedLock lock(*this);
   // Nobody is overtaken: OnLroReturned and SetLimit start waiting operations until the limit is
   // reached or none is left, so a free slot seen under this lock means that _waiting is empty.
   if (_running < _limit) {
      StartLro(Kernix::Ref<TavLro>(lro));
   } else {
      _waiting.emplace_back(lro);
   }
}

void TavLroThrottleQueue::StartLro(Kernix::Ref<TavLro> lro)
{
   // Counted under the caller's lock before the start, so that no second operation can take the
   // same slot.
   ++_running;
   // The callback's reference keeps the queue alive until the operation has returned.
   Kernix::Ref<TavLroThrottleQueue> self(this);
   auto done = [self](TavError) { self->OnLroReturned(); };
   if (_queueClass == kPlatformThreadPool) {
      lro->RunInBackground(done);
   } else {
      lro->RunInBackgroundQueue(static_cast<TavWorkQueue::Class>(_queueClass), done);
   }
}

void TavLroThrottleQueue::OnLroReturned()
{
   Kernix::System::ScopedLock lock(*this);
   --_running;
   // A limit lowered at start-up below the number already running lets the
   // queue drain to it before the next starts.
   while (!_waiting.empty() && _running < _limit) {
      Kernix::Ref<TavLro> next = _waiting.front();
      _waiting.pop_front();
      StartLro(next);
   }
}

void TavLroThrottleQueue::SetLimit(uint32_t limit)
{
   Kernix::System::ScopedLock lock(*this);
   // Lowering the limit stops nothing. From 4 to 2 with four running, the first two returns leave
   // 3 and 2 and start none; the third leaves 1 and starts one.
   _limit = limit;
   while (!_waiting.empty() && _running < _limit) {
      Kernix::Ref<TavLro> next = _waiting.front();
      _waiting.pop_front();
      StartLro(next);
   }
}

uint32_t TavLroThrottleQueue::GetLimit()
{
   Kernix::System::ScopedLock lock(*this);
   return _limit;
}

uint32_t TavLroThrottleQueue::GetRunning()
{
   Kernix::System::ScopedLock lock(*this);
   return _running;
}

size_t TavLroThrottleQueue::GetWaiting()
{
   Kernix::System::ScopedLock lock(*this);
   return _waiting.size();
}

// ---- registry --------------------------------------------------------------

size_t LroRegistry::UuidHash::operator()(const Tav_UUID& u) const { return TavCStringHash(u.id, kTavIdSize); }

LroRegistry::LroRegistry()
   : _registryLock(new RankWaitableObjectImpl())
{
   for (LroKind kind : kKinds) {
      _throttleQueues[kind] = new TavLroThrottleQueue(QueueOf(kind), LimitOf(kind));
   }
}

LroRegistry::~LroRegistry() = default;

void LroRegistry::ReadThrottleLimits()
{
   for (LroKind kind : kKinds) {
      _throttleQueues[kind]->SetLimit(LimitOf(kind));
   }
}

bool LroRegistry::Register(TavLro* lro)
{
   Kernix::System::ScopedLock lock(*_registryLock);
   if (_stopping) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "LRO registry is stopping, not allowing %1 for %2",
                           lro->GetClassName(), lro->GetTarget().ToString());
      return false;
   }
   if (lro->GetTarget().IsGroup()) {
      const Tav_UUID& gid = lro->GetTarget().GroupId();
      auto it = _groupLros.find(gid);
      // The mark lives in the group's entry and goes with it: once the group's last operation has
      // unregistered, its id is accepted again.
      if (it != _groupLros.end() && it->second.goingAway) {
         Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Group %1 is going away, not allowing LRO %2",
                              ToString(gid), lro->GetClassName());
         return false;
      }
      _groupLros[gid].lros.insert(lro);
   }
   _allLros.insert(lro);
   return true;
}

void LroRegistry::Unregister(TavLro* lro)
{
   Kernix::System::ScopedLock lock(*_registryLock);
   _allLros.erase(lro);
   if (lro->GetTarget().IsGroup()) {
      // Found through the target again, so an operation must keep the target it registered with,
      // or its pointer stays behind in the old entry.
      auto it = _groupLros.find(lro->GetTarget().GroupId());
      if (it != _groupLros.end()) {
         it->second.lros.erase(lro);
         if (it->second.lros.empty()) {
            _groupLros.erase(it);
         }
      }
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Unregistered LRO '%1' for %2",
                        lro->GetClassName(), lro->GetTarget().ToString());
   // Wakes every waiter, since they wait for different things: one group to empty, or the whole
   // registry.
   _registryLock->Broadcast();
}

// A registered operation of this group that calls this must pass itself as except, or it waits for
// its own end.
void LroRegistry::WaitForGroupLros(const Tav_UUID& groupId, TavLro* except)
{
   Kernix::System::ScopedLock lock(*_registryLock);
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Waiting LRO tasks for group %1 to complete",
                        ToString(groupId));
   while (true) {
      // Looked up afresh on each round, because Unregister may have erased the entry while Wait
      // had let go of the lock.
      auto it = _groupLros.find(groupId);
      if (it == _groupLros.end()) {
         break;
      }
      it->second.goingAway = true;
      const auto& lros = it->second.lros;
      if (lros.empty() || (lros.size() == 1 && except != nullptr && lros.count(except) == 1)) {
         break;
      }
      // Asked again on each round, as an operation that was not cancellable before may be so by
      // now.
      CancelLro(lros, except);
      _registryLock->Wait();
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Done waiting LRO tasks for group %1 to complete",
                        ToString(groupId));
}

void LroRegistry::StopAndWaitAll()
{
   Kernix::System::ScopedLock lock(*_registryLock);
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Waiting for %1 LROs to complete",
                        static_cast<uint64_t>(_allLros.size()));
   // Set before the first look and not cleared again, so the set can only shrink between rounds.
   _stopping = true;
   while (!_allLros.empty()) {
      CancelLro(_allLros, nullptr);
      _registryLock->Wait();
   }
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_INFO, "Done waiting for all LROs to complete");
}

// The map of queues does not change after the constructor, so it is read without the registry
// lock.
void LroRegistry::StartThrottled(LroKind kind, TavLro* lro) { _throttleQueues.at(kind)->Enqueue(lro); }

TavLroThrottleQueue& LroRegistry::GetThrottleQueue(LroKind kind) { return *_throttleQueues.at(kind); }

size_t LroRegistry::GetRegisteredCount()
{
   Kernix::System::ScopedLock lock(*_registryLock);
   return _allLros.size();
}

bool LroRegistry::IsStopping()
{
   Kernix::System::ScopedLock lock(*_registryLock);
   return _stopping;
}

void CancelLro(const std::unordered_set<TavLro*>& lros, TavLro* except)
{
   // Ordered by address, each with a reference taken while the registry
   // lock still keeps the operation registered (and so alive).
   std::map<TavLro*, Kernix::Ref<TavLro>> copy;
   for (TavLro* lro : lros) {
      if (lro != except) {
         copy.emplace(lro, Kernix::Ref<TavLro>(lro));
      }
   }
   // An operation may have finished before this job runs; the reference keeps it valid to ask. For
   // A and B with except A, the job holds B alone.
   QueuePreservingOpId([copy = std::move(copy)] {
      for (const auto& [raw, lro] : copy) {
         if (lro->IsCancellable()) {
            lro->Cancel();
         }
      }
   });
}

LroRegistry& GetLroRegistry()
{
   // Made while the process initialises and kept until exit: operations may
   // still unregister from threads that outlive main.
   static LroRegistry* registry = new LroRegistry();
   return g_testRegistry != nullptr ? *g_testRegistry : *registry;
}

namespace {
// Makes the registry during static initialisation instead of at the first use.
const bool sRegistryMade = (GetLroRegistry(), true);
} // namespace

// Scopes may nest but must end in reverse order, because each puts back the pointer it found.
ScopedLroRegistryForTest::ScopedLroRegistryForTest()
   : _registry(new LroRegistry()),
     _previous(g_testRegistry)
{
   g_testRegistry = _registry;
}

ScopedLroRegistryForTest::~ScopedLroRegistryForTest()
{
   // Put back before the delete, so that GetLroRegistry does not hand out a destroyed registry.
   g_testRegistry = _previous;
   delete _registry;
}

} // namespace TavServer
