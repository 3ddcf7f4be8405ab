/*
 * Measures the phases of each IO and reports minimum, average, maximum, sum and count per entity.
 * IoStarted places a timing record in the buffer's scratch space, and IoIssued, IoCompleted and
 * IoAcked measure against it, so IoStarted has to come first. Create decides once, from
 * process-wide switches, between a measuring collector and a shared one that does nothing. Results
 * leave through PostStats or the log channel's tick, and neither clears them; only Reset does.
 */
#include "server/core/IoStatsCollector.h"

#include "platform/kernix/Time.h"
#include "server/core/CoreLog.h"
#include "server/core/IoStatsCollectorOptions.h"

#include <cassert>
#include <limits>
#include <mutex>
#include <set>

namespace TavServer {
namespace {

int64_t NowUs() { return static_cast<int64_t>(Kernix::System::GetMonotonicTime()); }

// Leaves the buffer's timing pointer untouched, so a buffer has to stay with the same collector
// from IoStarted to IoAcked.
class NoOpCollector : public IoStatsCollector {
public:
   void IoStarted(IoTimedBuffer&) override {}
   void IoIssued(IoTimedBuffer&) override {}
   void IoCompleted(IoTimedBuffer&) override {}
   void IoAcked(IoTimedBuffer&) override {}
   void PostStats() override {}
   void Reset() override {}
};

struct Measure {
   int64_t sum = 0;
   int64_t count = 0;
   // The extreme start values give way to the first sample; Fill skips a measure that has none.
   int64_t min = std::numeric_limits<int64_t>::max();
   int64_t max = std::numeric_limits<int64_t>::min();
   void Add(int64_t v)
   {
      sum += v;
      ++count;
      min = std::min(min, v);
      max = std::max(max, v);
   }
};

enum MeasureIndex {
   kLifeTime,
   kCreateLatency,
   kControlDelay,
   kStorageLatency,
   kAckDelay,
   kUncompressed,
   kCompressed,
   kNumMeasures
};
// Indexed by MeasureIndex, so the rows have to keep the order of the enum.
const struct {
   const char* name;
   int64_t divisor;
} kMeasures[kNumMeasures] = {
   {"TavLifeTime", 1000}, {"IoCreateLatency", 1000},    {"IoControlDelay", 1000},   {"StorageLatency", 1000},
   {"TavAckDelay", 1000}, {"BlocksUncompressed", 1024}, {"BlocksCompressed", 1024},
};

class CollectorImpl : public IoStatsCollector {
public:
   CollectorImpl(std::string keyName, std::string entityId)
      : _keyName(std::move(keyName)),
        _entityId(std::move(entityId))
   {}

   void StartLogChannel(const LogChannelFactory& factory)
   {
      if (!factory) {
         return;
      }
      // The tick holds the collector weakly in effect: the channel handle is
      // released in the destructor before the collector's state goes.
      _channel = factory(_entityId, IoStatsCollectorOptions::logChannelPeriodSec, [this](StatsEvent& record) {
         std::lock_guard<std::mutex> guard(_lock);
         if (Fill(record)) {
            record.Add("eventID", std::string("ioStats"));
            record.Add(_keyName, _entityId);
         }
      });
   }

   ~CollectorImpl() override { _channel.reset(); }

   void IoStarted(IoTimedBuffer& b) override
   {
      // Rounds the used length up to a multiple of 8 for the timing record: 13 becomes 16, while
      // 16 stays. The scratch space must still have room for the record after that.
      size_t pos = (b.scratchUsed + 7) & ~static_cast<size_t>(7);
      assert(pos + sizeof(IoTimedBuffer::Timing) <= IoTimedBuffer::kScratchSize);
      auto* t = reinterpret_cast<IoTimedBuffer::Timing*>(b.scratch + pos);
      t->scratchUsedBefore = b.scratchUsed;
      t->zero = 0;
      b.scratchUsed = pos + sizeof(IoTimedBuffer::Timing);
      b.timing = t;
      int64_t now = NowUs();
      std::lock_guard<std::mutex> guard(_lock);
      _m[kCreateLatency].Add(now - b.creationTimeUs);
      t->startUs = now;
      t->lastPhaseUs = now;
      _m[kUncompressed].Add(b.length);
      // Sampled only when the two lengths differ, so this measure's count is the number of such
      // IOs and not of all IOs.
      if (b.transferredLength != b.length) {
         _m[kCompressed].Add(b.transferredLength);
      }
   }

   void IoIssued(IoTimedBuffer& b) override { Phase(b, kControlDelay); }
   void IoCompleted(IoTimedBuffer& b) override { Phase(b, kStorageLatency); }

   void IoAcked(IoTimedBuffer& b) override
   {
      int64_t now = NowUs();
      std::lock_guard<std::mutex> guard(_lock);
      // Life time runs from the start and the ack delay from the last phase. For times 100
      // (start), 130 (issued), 430 (completed) and 450 (acked), the phases are 30, 300 and 20, and
      // the life time is 350.
      _m[kLifeTime].Add(now - b.timing->startUs);
      _m[kAckDelay].Add(now - b.timing->lastPhaseUs);
   }

   void PostStats() override
   {
      StatsEvent event;
      {
         std::lock_guard<std::mutex> guard(_lock);
         if (!Fill(event)) {
            CoreLog::Write(CoreLog::kStats, Kernix::Service::Logger::LEVEL_INFO, "Stat Object " + _entityId + ": None");
            return;
         }
      }
      // Built and posted outside the lock, so running IOs can go on recording meanwhile.
      event.Add("eventID", std::string("ioStats"));
      event.Add(_keyName, _entityId);
      StatsEvents::Post(event);
   }

   void Reset() override
   {
      std::lock_guard<std::mutex> guard(_lock);
      for (auto& m : _m) {
         m = Measure();
      }
   }

private:
   // Charges the time since the previous step to one measure and moves the mark, so successive
   // phases neither overlap nor leave gaps.
   void Phase(IoTimedBuffer& b, MeasureIndex index)
   {
      int64_t now = NowUs();
      std::lock_guard<std::mutex> guard(_lock);
      _m[index].Add(now - b.timing->lastPhaseUs);
      b.timing->lastPhaseUs = now;
   }

   // REQUIRES: _lock held. False when no measure has data.
   bool Fill(StatsEvent& record) const
   {
      bool any = false;
      for (int i = 0; i < kNumMeasures; ++i) {
         const Measure& m = _m[i];
         if (m.count <= 0) {
            continue;
         }
         any = true;
         const std::string name = kMeasures[i].name;
         const int64_t d = kMeasures[i].divisor;
         record.Add(name + ".min", m.min / d);
         // The sum below is posted undivided, unlike the other values. Samples 1500 and 2500 with
         // divisor 1000 give min 1, avg 2, max 2 and sum 4000.
         record.Add(name + ".avg", static_cast<int64_t>(static_cast<double>(m.sum) / m.count / d));
         record.Add(name + ".max", m.max / d);
         record.Add(name + ".sum", m.sum);
         record.Add(name + ".count", m.count);
      }
      return any;
   }

   mutable std::mutex _lock;
   std::string _keyName;
   std::string _entityId;
   Measure _m[kNumMeasures];
   std::shared_ptr<void> _channel;
};

struct Switches {
   std::mutex lock;
   std::set<std::string> selected; // empty: every entity not excluded
   std::set<std::string> excluded;
   IoStatsCollector::LogChannelFactory logChannels;
};

Switches& Sw()
{
   // Allocated once and never destroyed, so the switches remain usable while other static objects
   // are torn down.
   static Switches* s = new Switches();
   return *s;
}

Kernix::Ref<IoStatsCollector> NoOp()
{
   // The no-op collector has no state, so all entities that are switched off can share one.
   static Kernix::Ref<IoStatsCollector>* instance = new Kernix::Ref<IoStatsCollector>(new NoOpCollector());
   return *instance;
}

} // namespace

Kernix::Ref<IoStatsCollector> IoStatsCollector::Create(const std::string& keyName, const std::string& entityId)
{
   LogChannelFactory factory;
   {
      auto& s = Sw();
      std::lock_guard<std::mutex> guard(s.lock);
      // Checked only here: a later SetEnabled affects collectors made afterwards, not existing
      // ones.
      bool on = IoStatsCollectorOptions::useIoStatsCollector && (s.selected.empty() || s.selected.count(entityId)) &&
                s.excluded.count(entityId) == 0;
      if (!on) {
         CoreLog::Write(CoreLog::kStats, Kernix::Service::Logger::LEVEL_INFO,
                        "Creating void IO stats collector for " + entityId);
         return NoOp();
      }
      CoreLog::Write(CoreLog::kStats, Kernix::Service::Logger::LEVEL_INFO,
                     "Creating IO stats collector for " + entityId);
      if (IoStatsCollectorOptions::useLogChannel) {
         // Copied under the lock and called after it is released, so the factory may itself use
         // the functions that take this lock.
         factory = s.logChannels;
      }
   }
   Kernix::Ref<CollectorImpl> collector(new CollectorImpl(keyName, entityId));
   collector->StartLogChannel(factory);
   return collector;
}

// An empty id switches everything and forgets the per-entity choices. Enabling a named entity puts
// it in the selected set, and while that set is not empty only its members get measuring
// collectors: enabling A with both sets empty limits new collectors to A.
void IoStatsCollector::SetEnabled(bool enabled, const std::string& entityId)
{
   auto& s = Sw();
   std::lock_guard<std::mutex> guard(s.lock);
   CoreLog::Write(CoreLog::kStats, Kernix::Service::Logger::LEVEL_INFO,
                  std::string("Setting IO stats collection to ") + (enabled ? "enabled" : "disabled") + " for entity " +
                     (entityId.empty() ? "TAV" : entityId));
   if (entityId.empty()) {
      IoStatsCollectorOptions::useIoStatsCollector = enabled;
      s.selected.clear();
      s.excluded.clear();
      return;
   }
   if (enabled) {
      IoStatsCollectorOptions::useIoStatsCollector = true;
      s.excluded.erase(entityId);
      s.selected.insert(entityId);
      return;
   }
   // Disabling one entity leaves every other entity as it was.
   if (!s.selected.empty()) {
      s.selected.erase(entityId);
      if (s.selected.empty()) {
         // An empty selected set would mean every entity, so the main switch has to go off
         // instead. From {A, B}, disabling A leaves B measured, and disabling B then ends
         // collection.
         IoStatsCollectorOptions::useIoStatsCollector = false; // the last selected entity went
      }
   } else {
      // With nothing selected all entities are on by default, so this one has to be excluded by
      // name.
      s.excluded.insert(entityId);
   }
}

void IoStatsCollector::SetLogChannelFactory(LogChannelFactory factory)
{
   auto& s = Sw();
   std::lock_guard<std::mutex> guard(s.lock);
   // Reaches only collectors created from now on; existing ones keep the channel they have.
   s.logChannels = std::move(factory);
}

} // namespace TavServer
