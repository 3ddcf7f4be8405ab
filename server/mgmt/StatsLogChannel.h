// StatsLogChannel: turns a set of live counters into one record per period.
//
// The owner's fill function adds (key, value) entries; a timer calls it at
// once when the channel starts and then every period. Each non-empty record
// is posted to the statistics service (PostStats) and, when the channel
// writes to file, appended as one line to the process's statistics file:
// "<UTC seconds> <channel name> <value> <value> ...", values in byte order
// of their keys. Every statistics file starts with "0 FILEVERSION 2.0".
//
// The statistics file is shared by all channels and rotated by size
// (InitStatsLog); lines of different channels never interleave. A failed
// write is reported once per run of failures and the record is lost; the
// first write that succeeds again says so.
//
// Threads: Start, StopTimer and the destructor may be called from any
// thread. The timer runs on the platform thread pool under the timer
// control's lock, which StopTimer also takes: once StopTimer has returned
// the channel is never written again. Lock order: timer control, channel,
// statistics file (and, inside fill, the owner's statistics lock).
#pragma once

#include "platform/kernix/Sync.h"
#include "platform/kernix/WorkQueue.h"
#include "platform/kernix/Writer.h"
#include "server/mgmt/StatSvc.h"
#include "shared/RankWaitableObjectImpl.h"

#include <cstdint>
#include <functional>
#include <string>

namespace TavServer {

class StatsLogChannel : public RankWaitableObjectImpl {
public:
   using Fill = std::function<void(StatsLogChannel& channel)>;

   // periodSeconds 0 disables the channel. The period is kept in 64 bits,
   // so any period the options give is honoured.
   StatsLogChannel(std::string name, uint64_t periodSeconds, bool writeToFile, Fill fill);
   ~StatsLogChannel() override;
   StatsLogChannel(const StatsLogChannel&) = delete;
   StatsLogChannel& operator=(const StatsLogChannel&) = delete;

   // Writes the first record at once and schedules the next ones.
   void Start();
   void StopTimer();

   // For fill functions only: an entry whose key is already in the record
   // keeps its first value.
   void Add(const std::string& key, const std::string& value);
   void Add(const std::string& key, uint32_t value);
   void Add(const std::string& key, uint64_t value);

   const std::string& GetName() const { return _name; }
   uint64_t GetPeriodUs() const { return _periodUs; }

   // One record now (the timer's work).
   void WriteRecord();

   class TimerControl : public Kernix::System::LockableObjectImpl {
   public:
      explicit TimerControl(StatsLogChannel* channel)
         : _channel(channel)
      {}
      void Timer();
      void Detach();

   private:
      Kernix::Ref<Kernix::System::ScheduledItem> _scheduled;
      StatsLogChannel* _channel;
   };

private:
   const std::string _name;
   const uint64_t _periodUs;
   const Fill _fill;
   Kernix::Ref<TimerControl> _timerControl;
   std::mutex _controlLock; // guards _timerControl
   const bool _writeToFile;
   StatEvent _record;
};

// Sets up the process's statistics file when enableStatsFiles is on: files
// "<statsLogDir>/<statsLogName>-<n>-int.stats" of at most
// statsLogMaxFileSizeMegs MiB, at most statsLogMaxFiles of them (-1: no
// limit). Throws Kernix::SystemException when the first file cannot be
// made.
void InitStatsLog();
// Whether the statistics file is set up.
bool StatsLogActive();
// Replaces the statistics file's writer (null: none); the next write
// failure is reported again.
void InstallStatsLogWriter(Kernix::Ref<Kernix::Writer> writer);
// The header line of every statistics file.
inline constexpr const char* kStatsFileHeader = "0 FILEVERSION 2.0\n";

} // namespace TavServer
