#include "server/mgmt/SingleScheduledCallback.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Time.h"
#include "server/core/OpIdUtil.h"

namespace TavServer {

SingleScheduledCallback::SingleScheduledCallback(std::function<void()> callback, Timer timer, Clock now)
   : _callback(std::move(callback)),
     _timer(timer ? std::move(timer) : Timer([](uint64_t delayUs, std::function<void()> fire) {
        Kernix::Ref<Kernix::System::ScheduledItem> item;
        ScheduleTimerPreservingOpId(std::move(fire), delayUs, item);
     })),
     _now(now ? std::move(now) : Clock([] { return Kernix::System::GetMonotonicTime(); }))
{}

void SingleScheduledCallback::Schedule(uint64_t delayUs)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_scheduled)
      return;
   _scheduled = true;
   if (_running) {
      _nextSchedule = _now() + delayUs;
   } else {
      StartTimerLocked(delayUs);
   }
}

void SingleScheduledCallback::StartTimerLocked(uint64_t delayUs)
{
   Kernix::Ref<SingleScheduledCallback> self(this);
   _timer(delayUs, [self] { self->Fire(); });
}

void SingleScheduledCallback::Fire()
{
   {
      std::lock_guard<std::mutex> g(_lock);
      _scheduled = false;
      _running = true;
   }
   try {
      _callback();
   } catch (...) {
      try {
         FinishRun();
      } catch (const Kernix::Exception&) {}
      throw;
   }
   try {
      FinishRun();
   } catch (const Kernix::Exception&) {}
}

void SingleScheduledCallback::FinishRun()
{
   std::lock_guard<std::mutex> g(_lock);
   _running = false;
   if (_scheduled && _nextSchedule) {
      const uint64_t due = *_nextSchedule;
      _nextSchedule.reset();
      const uint64_t now = _now();
      StartTimerLocked(due > now ? due - now : 0);
   }
}

} // namespace TavServer
