/*
 * Builds the rows of an options table and runs them in order when Register is called. Enum and
 * Fault only capture their arguments; the option registry or the stress registerer is reached when
 * Register calls Add on the row.
 */
#include "server/config/TavOptionTable.h"

#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"

namespace TavOptionTable {

Row Enum(std::string* variable, const char* key, std::vector<std::string> values, const char* description)
{
   return Row([=](const char* group) {
      TavConfigManager::RegisterEnumOption(TavConfigManager::GetInstance(), variable, key, group, description, values);
   });
}

Row Fault(TavFaultPoint* point, const char* name, const char* description)
{
   return Fault(point, name, 0, 1000000, 0, 0, description);
}

Row Fault(TavFaultPoint* point, const char* name, int maximum, const char* description)
{
   return Fault(point, name, 0, maximum, 0, 0, description);
}

Row Fault(TavFaultPoint* point, const char* name, int minimum, int maximum, int initialLevel, int extraNumber,
          const char* description)
{
   // The group is ignored, so a point may sit in a table with options. The variable is assigned
   // only when the row runs.
   return Row([=](const char*) {
      *point = GetStressRegisterer()->NewOption(name, minimum, maximum, initialLevel, extraNumber, description);
   });
}

bool Register(const char* group, std::span<const Row> rows)
{
   for (const Row& row : rows)
      row.Add(group);
   return true;
}

bool Register(std::span<const Row> rows) { return Register("", rows); }

} // namespace TavOptionTable
