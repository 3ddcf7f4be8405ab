/*
 * Carries a channel's counters from its fill function to the statistics service and to one file
 * writer shared by the process. A channel's TimerControl schedules its own next run and calls
 * WriteRecord, which fills _record, posts it, turns it into a line and clears it. The writer sits
 * in a single StatsFile behind its own lock; until InitStatsLog or InstallStatsLogWriter has set
 * it, records are still posted but their lines are dropped.
 */
#include "server/mgmt/StatsLogChannel.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "server/core/RotatedWriter.h"
#include "server/mgmt/StatsLogChannelOptions.h"
#include "server/mgmt/TavStatsOptions.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <typeinfo>

namespace TavServer {

using Kernix::Service::Logger;

namespace {

struct StatsFile {
   std::mutex lock; // serialises the lines of all channels
   Kernix::Ref<Kernix::Writer> writer;
   // True from the first failed write until the next one that succeeds, so that WriteRecord logs
   // the changes and not each failure.
   bool writeFailed = false;
};

StatsFile& File()
{
   // Never deleted: a timer callback that runs while the process exits still finds a live mutex.
   static StatsFile* f = new StatsFile();
   return *f;
}

// Periods beyond ten years are taken as ten years: the timer's clock cannot
// represent much more.
uint64_t SecondsToUs(uint64_t seconds)
{
   // Limiting before the multiplication keeps the product within 64 bits: the maximum of 316224000
   // seconds gives about 3.2e14 microseconds.
   constexpr uint64_t kMaxSeconds = uint64_t{10} * 366 * 24 * 3600;
   return std::min(seconds, kMaxSeconds) * 1000000;
}

} // namespace

void InstallStatsLogWriter(Kernix::Ref<Kernix::Writer> writer)
{
   StatsFile& f = File();
   std::lock_guard<std::mutex> guard(f.lock);
   f.writer = std::move(writer);
   f.writeFailed = false;
}

bool StatsLogActive()
{
   StatsFile& f = File();
   std::lock_guard<std::mutex> guard(f.lock);
   return f.writer != nullptr;
}

void InitStatsLog()
{
   if (!TavStatsOptions::enableStatsFiles) {
      return;
   }
   const std::string& dir = StatsLogChannelOptions::statsLogDir;
   // Only an absolute directory is mapped by the host layout; an empty or relative one is passed
   // on unchanged.
   const std::string resolved = !dir.empty() && dir[0] == '/' ? TavShared::HostLayout::Resolve(dir) : dir;
   // Zero or a negative size counts as 1 MiB. The default of 10 gives 10485760 bytes, and a size
   // whose byte count would overflow becomes the largest int64_t.
   const long megs = std::max(1L, StatsLogChannelOptions::statsLogMaxFileSizeMegs);
   const int64_t limit = megs > std::numeric_limits<int64_t>::max() / 1048576 ? std::numeric_limits<int64_t>::max()
                                                                              : int64_t{megs} * 1048576;
   Kernix::Ref<RotatedWriter> writer(new RotatedWriter(
      resolved, StatsLogChannelOptions::statsLogName, "-", "-int.stats", StatsLogChannelOptions::statsLogMaxFiles,
      limit, 0, [](const Kernix::Ref<Kernix::Writer>& file) { file->Write(kStatsFileHeader); }, nullptr));
   // Opened before it is installed: if this throws, no writer is set and StatsLogActive stays
   // false.
   writer->Open();
   InstallStatsLogWriter(Kernix::Ref<Kernix::Writer>(writer.get()));
}

StatsLogChannel::StatsLogChannel(std::string name, uint64_t periodSeconds, bool writeToFile, Fill fill)
   : RankWaitableObjectImpl(LockRank::UNRANKED),
     _name(std::move(name)),
     _periodUs(SecondsToUs(periodSeconds)),
     _fill(std::move(fill)),
     _writeToFile(writeToFile)
{}

StatsLogChannel::~StatsLogChannel() { StopTimer(); }

// Calling it again restarts the channel: the new control replaces the old one, which is then
// detached, so two timers never run side by side. The first record is written on the caller's
// thread, before Start returns.
void StatsLogChannel::Start()
{
   if (_periodUs == 0) {
      Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_VERBOSE, "Stats log channel %1 is disabled.", _name);
      return;
   }
   Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_TRIVIA,
                        "Started stats log channel %1 with period %2 seconds", _name, _periodUs / 1000000);
   Kernix::Ref<TimerControl> control(new TimerControl(this));
   Kernix::Ref<TimerControl> previous;
   {
      std::lock_guard<std::mutex> guard(_controlLock);
      previous = std::move(_timerControl);
      _timerControl = control;
   }
   if (previous) {
      previous->Detach();
   }
   control->Timer();
}

void StatsLogChannel::StopTimer()
{
   Kernix::Ref<TimerControl> control;
   {
      std::lock_guard<std::mutex> guard(_controlLock);
      control = std::move(_timerControl);
      _timerControl = nullptr;
   }
   // Detach can wait for a record in progress, so it is called after _controlLock is released. A
   // second StopTimer finds no control and does nothing.
   if (control) {
      control->Detach();
   }
}

void StatsLogChannel::TimerControl::Detach()
{
   Kernix::System::ScopedLock guard(*this);
   // Cancel alone may come too late for a callback that is already waiting for this lock; that
   // callback then sees null and returns.
   _channel = nullptr;
   if (_scheduled) {
      _scheduled->Cancel();
      _scheduled = nullptr;
   }
}

void StatsLogChannel::TimerControl::Timer()
{
   Kernix::System::ScopedLock guard(*this);
   if (_channel == nullptr) {
      return;
   }
   // The callback holds a reference, so the control outlives a channel that has let go of it.
   Kernix::Ref<TimerControl> self(this);
   // Scheduled before the record is written, so the time the record takes does not lengthen the
   // period.
   _scheduled = Kernix::System::GetThreadPool()->ScheduleTimer(
      _channel->_periodUs, [self](Kernix::System::ScheduledItem*) { self->Timer(); });
   _channel->WriteRecord();
}

// The Add methods take no lock themselves; they rely on WriteRecord holding the channel's lock
// while it calls the fill function.
void StatsLogChannel::Add(const std::string& key, const std::string& value) { _record.AddIfAbsent(key, value); }
void StatsLogChannel::Add(const std::string& key, uint32_t value) { _record.AddIfAbsent(key, value); }
void StatsLogChannel::Add(const std::string& key, uint64_t value) { _record.AddIfAbsent(key, value); }

void StatsLogChannel::WriteRecord()
{
   Kernix::System::ScopedLock guard(*this);
   _fill(*this);
   if (_record.Empty()) {
      return;
   }
   if (Kernix::Ref<StatSvc> svc = StatSvc::Get()) {
      svc->PostStats(_record);
   }
   if (!_writeToFile) {
      _record.Clear();
      return;
   }
   std::string line;
   line.reserve(33 * _record.Entries().size() + _name.size() + 24);
   // A channel "C" with b = "x" and a = 5 at time 1700000000 gives "1700000000 C 5 x"; the keys
   // are not written.
   line += std::to_string(Kernix::System::GetUtcDateTime().GetTimeT());
   line += ' ';
   line += _name;
   for (const auto& [key, value] : _record.Entries()) {
      line += ' ';
      std::visit(
         [&line](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
               line += v;
            } else {
               line += std::to_string(v);
            }
         },
         value);
   }
   line += '\n';
   // Needed before the next period: AddIfAbsent would otherwise keep the old values.
   _record.Clear();

   StatsFile& f = File();
   std::lock_guard<std::mutex> fileGuard(f.lock);
   if (!f.writer) {
      return;
   }
   std::string failure;
   // Nothing thrown by the writer leaves this method, so it reaches neither the thread pool nor
   // the caller of Start.
   try {
      f.writer->Write(line);
   } catch (const Kernix::Throwable& e) {
      failure = "Failed to write to stats log: " + e.GetMessage();
   } catch (const std::exception& e) {
      failure = std::string("Failed to write to stats log: ") + e.what() + "(" + typeid(e).name() + ")";
   } catch (...) {
      failure = "Failed to write to stats log: unknown exception";
   }
   if (failure.empty()) {
      if (f.writeFailed) {
         f.writeFailed = false;
         Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_VERBOSE, "Stats log was able to write again.");
      }
      return;
   }
   if (!f.writeFailed) {
      f.writeFailed = true;
      Kernix::Service::Log(TavLogger::StatsLogLog(), Logger::LEVEL_WARNING, "%1", failure);
   }
}

} // namespace TavServer
