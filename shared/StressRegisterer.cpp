#include "shared/StressRegisterer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "shared/TavError.h"
#include "shared/TavLogger.h"

struct StressRegisterer::Impl {
   mutable std::mutex mutex;
   std::vector<Kernix::Ref<Kernix::StressOption>> pending;
};

StressRegisterer::StressRegisterer()
   : _impl(new Impl)
{}

StressRegisterer::~StressRegisterer() { delete _impl; }

Kernix::StressOption* StressRegisterer::NewOption(const std::string& name, int minimum, int maximum, int initialLevel,
                                                  int extraNumber, const std::string& description)
{
   Kernix::Ref<Kernix::StressOption> point(
      new Kernix::StressOption(name, minimum, maximum, initialLevel, extraNumber, initialLevel, 0, description));
   std::lock_guard<std::mutex> g(_impl->mutex);
   _impl->pending.push_back(point);
   return point.get();
}

void StressRegisterer::AddOptionsToKernix()
{
   std::vector<Kernix::Ref<Kernix::StressOption>> points;
   {
      std::lock_guard<std::mutex> g(_impl->mutex);
      points.swap(_impl->pending);
   }
   for (const auto& p : points) {
      Kernix::AddNewStressOption(p);
   }
}

size_t StressRegisterer::PendingCount() const
{
   std::lock_guard<std::mutex> g(_impl->mutex);
   return _impl->pending.size();
}

StressRegisterer* GetStressRegisterer()
{
   static std::atomic<StressRegisterer*> slot{nullptr};
   StressRegisterer* r = slot.load(std::memory_order_acquire);
   if (r != nullptr) {
      return r;
   }
   auto* fresh = new StressRegisterer;
   StressRegisterer* expected = nullptr;
   if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      return fresh;
   }
   delete fresh;
   return expected;
}

TavError SetStressOption(const std::string& name, const std::string& value, int& previousLevel)
{
   Kernix::StressOption* point = Kernix::GetStressOptionByName(name);
   if (point == nullptr) {
      return TavError::New().Comment("Unknown stress option: %1", name);
   }
   errno = 0;
   char* end = nullptr;
   const long number = std::strtol(value.c_str(), &end, 10);
   const bool whole = end != nullptr && *end == '\0' && errno != ERANGE;
   if (whole && number >= point->minLevel && number <= point->maxLevel) {
      previousLevel = point->level.load();
      if (!value.empty()) {
         point->level.store(int32_t(number));
         Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO, "Set stress option %1 = %2",
                              name, number);
      }
      return TavError::NONE;
   }
   return TavError::New().Comment("Invalid stress option level: '%1' (bounds %2 to %3)", value, point->minLevel,
                                  point->maxLevel);
}

void CrashIfHit(const Kernix::Ref<Kernix::StressOption>& point)
{
   if (!point || !Kernix::GetRandomStressOptionHit(point)) {
      return;
   }
   // Standard error is unbuffered and the log file is flushed per line, so
   // the line is out before the process goes.
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_FATAL, "STRESS: Crashing at %1",
                        point->name);
   Kernix::QuickExit(kStressCrashExitCode);
}
