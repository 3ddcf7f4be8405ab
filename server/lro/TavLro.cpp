/*
 * Takes an operation from its start to its single result, and carries percents up and cancels down
 * a tree of operations. RunInt marks it running, asks the registry for admission and calls DoWork,
 * which hands the outcome to SetResult; that completes the task and notifies the parent.
 * TavAsyncLro queues Start instead, and Complete later does what follows the body. The _finished
 * flag ties this together: it is set after the result is written, and it is tested before the
 * result or percent would change.
 */
#include "server/lro/TavLro.h"

#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <vector>

#include "server/core/OpIdUtil.h"
#include "server/lro/LroRegistry.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;
using LroLock = Kernix::System::ScopedLock<TavLro>;

TavError NewCanceled() { return TavError::NewTav(TavErrorCode::TaskCanceled); }

} // namespace

std::string LroTarget::ToString() const
{
   // The index follows the order of the alternatives in _value, so the two must change together.
   // The leading :: is needed because a plain ToString would find this member.
   switch (_value.index()) {
      case 0: return "group " + ::ToString(std::get<0>(_value));
      case 1: return "disk " + ::ToString(std::get<1>(_value));
      default: return "generic id '" + std::get<2>(_value) + "'";
   }
}

// ---------------------------------------------------------------------------

TavLro::TavLro(bool cancellable, LroTarget target, uint64_t minEventIntervalSec, LockRank::LockRankNum rank)
   : RankWaitableObjectImpl(rank),
     _cancellable(cancellable),
     _target(std::move(target)),
     _childWaitLock(new Kernix::System::Mutex()),
     _childWaitCondition(new Kernix::System::Condition()),
     _minEventInterval(static_cast<int64_t>(minEventIntervalSec) * 1000000)
{
   // The clock is read directly because a virtual call in a constructor would not reach a
   // subclass's MonotonicNowUs. The first event interval counts from construction, not from the
   // start of the run.
   _lastEventTime =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
         .count();
}

TavLro::~TavLro() = default;

int64_t TavLro::MonotonicNowUs() const
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t TavLro::SystemNowNs() const
{
   return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TavLro::GetClassName() const
{
   // typeid on *this yields the dynamic class, so a subclass gets its own name without an
   // override. The demangled buffer comes from malloc, hence std::free as its deleter.
   const char* mangled = typeid(*this).name();
   int status = 0;
   std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
   return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

void TavLro::MarkRunningLocked()
{
   if (_task) {
      _task->SetRunning();
   }
   _state = Running;
}

TavError TavLro::RunInt()
{
   Kernix::Ref<TavLro> self(this);
   {
      LroLock lock(*this);
      // Finished already (refused by its validation, or run before):
      // nothing changes after the result, the body least of all.
      if (_finished.load(std::memory_order_acquire)) {
         return _result.error;
      }
      MarkRunningLocked();
      if (_cancelRequested) {
         SetResultLocked(LroResult(NewCanceled()));
         return _result.error;
      }
   }
   LroRegistry& registry = GetLroRegistry();
   if (registry.Register(this)) {
      DoWork();
      registry.Unregister(this);
   } else {
      TavError err = RefusedError();
      err.Comment("On starting LRO for %1", _target.ToString());
      SetResult(LroResult(err));
   }
   LroLock lock(*this);
   return _result.error;
}

TavError TavLro::RefusedError() { return NewCanceled(); }

// Storing the error as the result is what makes a later TavLro::RunInt return it at once instead
// of running the body.
TavError TavLro::CheckValid()
{
   TavError err = Validate();
   if (err) {
      LroLock lock(*this);
      SetResultLocked(LroResult(err));
   }
   return err;
}

void TavLro::RunInBackground(std::function<void(TavError)> completion)
{
   Kernix::Ref<TavLro> self(this);
   // The captured reference keeps the operation until the job ends. RunInt is virtual: for a
   // TavAsyncLro it just queues the start, so completion then gets NONE without waiting for the
   // body.
   QueuePreservingOpId([self, completion = std::move(completion)] {
      TavError err = self->RunInt();
      if (completion) {
         completion(err);
      }
   });
}

void TavLro::RunInBackgroundQueue(TavWorkQueue::Class queue, std::function<void(TavError)> completion)
{
   Kernix::Ref<TavLro> self(this);
   TavWorkQueue::Queue(queue, true, [self, completion = std::move(completion)] {
      TavError err = self->RunInt();
      if (completion) {
         completion(err);
      }
   });
}

void TavLro::SetResult(const LroResult& result)
{
   LroLock lock(*this);
   SetResultLocked(result);
}

void TavLro::SetResultLocked(const LroResult& result)
{
   if (_finished.load(std::memory_order_acquire)) {
      return;
   }
   // On failure _percent stays where the work stopped, although the task below is still moved to
   // 100.
   if (!result.error) {
      _percent = 100;
   } else {
      result.error.PrintMessages();
   }
   // _result must be complete before the release store, as GetState reads it without the lock once
   // its acquire load sees true.
   _result = result;
   _finished.store(true, std::memory_order_release);
   if (_task) {
      _task->SetProgress(100);
      if (!result.error) {
         _task->SetResult(result.value.get());
      } else {
         Kernix::Ref<Zulat::MethodFault> fault = result.error.GetZulatFault();
         _task->SetError(fault.get());
      }
   }
   // Parent and child hold references to each other; clearing _children here and _parent below
   // breaks that cycle.
   _children.clear();
   if (_parent) {
      Kernix::Ref<TavLro> parent = _parent;
      {
         Kernix::System::ScopedUnlock unlock(*this);
         parent->ChildProgressChanged();
      }
      _parent = nullptr;
   }
}

int TavLro::GetState(LroResult* result, uint32_t* percent) const
{
   // Until _finished is set, the caller's result is left untouched, so the returned state must be
   // checked before using it.
   if (_finished.load(std::memory_order_acquire)) {
      if (result != nullptr) {
         *result = _result;
      }
      if (percent != nullptr) {
         *percent = _percent;
      }
      return _result.error ? Failed : Succeeded;
   }
   if (percent != nullptr) {
      *percent = _percent;
   }
   return _state;
}

LroResult TavLro::GetResult()
{
   LroLock lock(*this);
   return _result;
}

Kernix::Ref<LroTask> TavLro::GetTask()
{
   LroLock lock(*this);
   return _task;
}

bool TavLro::IsCancelRequested()
{
   LroLock lock(*this);
   return _cancelRequested;
}

bool TavLro::IsFinished() { return _finished.load(std::memory_order_acquire); }

// ---- progress --------------------------------------------------------------

void TavLro::SetProgress(uint32_t percent)
{
   LroLock lock(*this);
   SetProgressLocked(percent);
}

void TavLro::SetProgressLocked(uint32_t percent)
{
   _ownPercent = percent;
   UpdateProgressLocked();
}

void TavLro::SetOwnWeight(float weight)
{
   LroLock lock(*this);
   _ownWeight = weight;
   UpdateProgressLocked();
}

void TavLro::SetWeight(float weight)
{
   LroLock lock(*this);
   _weightInParent = weight;
}

void TavLro::AddChild(TavLro* child)
{
   LroLock parentLock(*this);
   LroLock childLock(*child);
   _children.insert(Kernix::Ref<TavLro>(child));
   child->_parent = this;
}

bool TavLro::EstimateCompletion(uint32_t p, int64_t& etaNs) const
{
   int64_t elapsed = MonotonicNowUs() - _lastEventTime;
   if (elapsed < _minEventInterval) {
      return false;
   }
   // Whole seconds per percent since the last event, plus one so that the rate is not zero. With
   // 120 seconds gone between 10 and 40 percent, 120 / 30 + 1 gives 5, and the remaining 60
   // percent put the estimate 300 seconds ahead. The caller must pass p above _lastEventPercent,
   // or the division could be by zero.
   int64_t seconds = elapsed / 1000000;
   int64_t perPercent = seconds / (static_cast<int64_t>(p) - static_cast<int64_t>(_lastEventPercent)) + 1;
   etaNs = SystemNowNs() + (100 - static_cast<int64_t>(p)) * perPercent * 1000000000LL;
   return true;
}

void TavLro::UpdateProgressLocked()
{
   if (_finished.load(std::memory_order_acquire)) {
      return;
   }
   uint32_t p = _ownPercent;
   if (!_children.empty()) {
      // The own part is weighed in single precision, as the weights are
      // stored; the sums are kept in double so that weights of 1e12 do not
      // swallow the percents.
      double numerator = static_cast<double>(static_cast<float>(_ownPercent) * _ownWeight);
      double denominator = static_cast<double>(_ownWeight);
      for (const auto& child : _children) {
         numerator += static_cast<double>(child->_percent.load()) * static_cast<double>(child->_weightInParent.load());
         denominator += static_cast<double>(child->_weightInParent.load());
      }
      if (denominator > 0) {
         // Adding 0.5 before the floor rounds to the nearest percent: two children of equal weight
         // at 30 and 61, with own weight 0, average 45.5 and give 46.
         p = static_cast<uint32_t>(std::floor(numerator / denominator + 0.5));
      }
   }
   // An unchanged percent stops here and spares the task and the ancestors a call. A lower one
   // passes, since the mean can fall when a child at 0 joins.
   if (p == _percent) {
      return;
   }
   int64_t etaNs = 0;
   if (p > _lastEventPercent && EstimateCompletion(p, etaNs)) {
      PostProgressEvent(p, etaNs);
      _lastEventTime = MonotonicNowUs();
      _lastEventPercent = p;
   }
   _percent = p;
   if (_task) {
      _task->SetProgress(static_cast<int32_t>(p));
   }
   if (_parent) {
      // The parent's update takes the parent's lock, so this one is opened first; holding it would
      // reverse the parent-before-child order and could deadlock.
      Kernix::Ref<TavLro> parent = _parent;
      Kernix::System::ScopedUnlock unlock(*this);
      parent->ChildProgressChanged();
   }
}

void TavLro::ChildProgressChanged()
{
   bool waiting;
   {
      LroLock lock(*this);
      waiting = _waitingForChildren;
   }
   // A waiting parent is just woken, as the thread in WaitForChildren recomputes the percent
   // itself. The LRO lock is dropped before _childWaitLock is taken because the waiter takes the
   // two in the opposite order.
   if (waiting) {
      Kernix::System::ScopedLock lock(*_childWaitLock);
      _childWaitCondition->Broadcast();
      return;
   }
   LroLock lock(*this);
   UpdateProgressLocked();
}

TavError TavLro::WaitForChildren()
{
   TavError first;
   // This lock is held from here on except inside Wait. A child that finishes after the scan below
   // needs it to broadcast, so its wake-up cannot fall between the scan and the wait.
   Kernix::System::ScopedLock waitLock(*_childWaitLock);
   {
      LroLock lock(*this);
      _waitingForChildren = true;
   }
   while (true) {
      LroLock lock(*this);
      UpdateProgressLocked();
      bool allDone = true;
      bool failedNow = false;
      for (const auto& child : _children) {
         LroResult r;
         int st = child->GetState(&r);
         // Failed and Succeeded are the two highest states, so this means finished. Just the first
         // failure met sets failedNow, which limits the cancel pass to one. With no children the
         // loop leaves allDone true.
         if (st >= Failed) {
            if (!first && st == Failed) {
               first = r.error;
               failedNow = true;
            }
         } else {
            allDone = false;
         }
      }
      if (allDone) {
         _waitingForChildren = false;
         return first;
      }
      if (failedNow) {
         std::vector<Kernix::Ref<TavLro>> children(_children.begin(), _children.end());
         for (const auto& child : children) {
            if (child->IsCancellable()) {
               child->Cancel();
            }
         }
      }
      lock.Release();
      _childWaitCondition->Wait(*_childWaitLock);
   }
}

// ---- cancellation and task -------------------------------------------------

void TavLro::Cancel()
{
   Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_VERBOSE, "Canceling LRO %1 for %2.", GetClassName(),
                        _target.ToString());
   std::vector<Kernix::Ref<TavLro>> children;
   {
      LroLock lock(*this);
      // A repeated cancel stops here, so OnCancel runs at most once. _cancellable is not tested;
      // that is left to the caller, as in the loop below.
      if (_finished.load(std::memory_order_acquire) || _cancelRequested) {
         return;
      }
      _cancelRequested = true;
      children.assign(_children.begin(), _children.end());
   }
   for (const auto& child : children) {
      if (child->IsCancellable()) {
         child->Cancel();
      }
   }
   OnCancel();
}

Kernix::Ref<LroTask> TavLro::CreateTask(const LroTaskSpec& spec)
{
   LroLock lock(*this);
   _task = MakeLroTask(spec);
   // An operation already cancelled or finished gets no handler, since Cancel would return at
   // once.
   if (_task && _cancellable && !_cancelRequested && !_finished.load(std::memory_order_acquire)) {
      Kernix::Ref<TavLro> self(this);
      _task->SetCancelHandler([self] { self->Cancel(); });
   }
   return _task;
}

// ---------------------------------------------------------------------------

TavAsyncLro::TavAsyncLro(bool cancellable, LroTarget target, uint64_t minEventIntervalSec, TavWorkQueue::Class queue,
                         DoneCallback done, LockRank::LockRankNum rank)
   : TavLro(cancellable, std::move(target), minEventIntervalSec, rank),
     _queue(queue),
     _done(std::move(done))
{}

void TavAsyncLro::DoWork()
{
   TavError::New().Comment("An asynchronous operation has no synchronous body").PanicIfErr();
}

TavError TavAsyncLro::RunInt()
{
   Kernix::Ref<TavAsyncLro> self(this);
   TavWorkQueue::Queue(_queue, true, [self] { self->Start(); });
   return TavError::NONE;
}

void TavAsyncLro::Start()
{
   {
      LroLock lock(*this);
      if (IsFinished()) {
         return;
      }
      MarkRunningLocked();
      if (IsCancelRequestedLocked()) {
         SetResultLocked(LroResult(NewCanceled()));
         if (_done) {
            _done(this);
         }
         return;
      }
   }
   // An admitted run returns without Unregister. Complete does that, possibly on another thread,
   // so DoAsyncWork must lead to a Complete on each of its paths.
   if (GetLroRegistry().Register(this)) {
      DoAsyncWork();
      return;
   }
   SetResult(LroResult(RefusedError()));
   if (_done) {
      _done(this);
   }
}

// Neither this nor QueueAfter adds a reference to the operation, so f must capture one if it uses
// the operation.
void TavAsyncLro::Queue(std::function<void()> f) { TavWorkQueue::Queue(_queue, true, std::move(f)); }

void TavAsyncLro::QueueAfter(std::function<void()> f, long delayUs)
{
   Kernix::Ref<Kernix::System::ScheduledItem> item;
   TavWorkQueue::StartTimer(_queue, true, delayUs, item, [f = std::move(f)](Kernix::System::ScheduledItem*) { f(); });
}

// The result is set first, so that the operation is finished by the time it leaves the registry
// and the done-callback runs. A second call would have its result ignored but would still
// unregister and run the callbacks again. The local reference covers a callback that drops the
// last other one.
void TavAsyncLro::Complete(const LroResult& result)
{
   Kernix::Ref<TavAsyncLro> self(this);
   SetResult(result);
   GetLroRegistry().Unregister(this);
   if (_done) {
      _done(this);
   }
   OnCompleted();
}

} // namespace TavServer
