// The stress-option (fault-injection point) registry.
//
// Contract the system relies on:
//  - Points are kept by name in registration order; a point added with a
//    name already present replaces the earlier one in its place.
//  - GetRandomStressOptionHit never fires for a null point or a level of 0
//    or below. A level L > 0 fires with a chance of 1 in L (level 1 always
//    fires). Every firing adds one to the point's hit count.
//  - level and hitCount are atomic; the registry is safe on any thread.
//    Points live until the process ends once added.
#pragma once

#include "platform/kernix/Object.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Kernix {

class StressOption : public ObjectImpl {
public:
   StressOption(std::string name, int32_t minLevel, int32_t maxLevel, int32_t defaultLevel, int32_t extraNumber,
                int32_t level, int32_t hitCount, std::string description)
      : name(std::move(name)),
        minLevel(minLevel),
        maxLevel(maxLevel),
        defaultLevel(defaultLevel),
        extraNumber(extraNumber),
        level(level),
        hitCount(hitCount),
        description(std::move(description))
   {}

   std::string name;
   int32_t minLevel;
   int32_t maxLevel;
   int32_t defaultLevel;
   int32_t extraNumber;
   std::atomic<int32_t> level;
   std::atomic<int32_t> hitCount;
   std::string description;
};

// Takes one reference on option.
void AddNewStressOption(StressOption* option);
inline void AddNewStressOption(const Ref<StressOption>& option) { AddNewStressOption(option.get()); }
// Null when no point has the name / the index is past the end.
StressOption* GetStressOptionByName(const std::string& name);
StressOption* GetStressOptionByIndex(size_t index);
size_t GetStressOptionCount();

bool GetRandomStressOptionHit(StressOption* option);
inline bool GetRandomStressOptionHit(const Ref<StressOption>& option) { return GetRandomStressOptionHit(option.get()); }

} // namespace Kernix
