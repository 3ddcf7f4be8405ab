// TavOptionTable: the one form in which an options file registers its options
// and fault-injection points: a table of rows, one per option or point,
// registered from a static initialiser of the file.
//
//   using namespace TavOptionTable;
//
//   const Row kTable[] = {
//      Boot(&diskMoveRetries, "diskMoveRetries", "int", "How often a disk move is tried."),
//      Runtime(&diskMoveSleepMs, "diskMoveSleepMs", "uint32", "Pause between tries.", NonZero<unsigned int>),
//      Enum(&diskMoveMode, "diskMoveMode", {"copy", "link"}, "How a disk moves."),
//      Fault(&crashDuringDiskMove, "crash.duringDiskMove", "Crash during a disk move."),
//   };
//
//   const bool sRegistered = Register("Disk Move", kTable);
//
// Every option of a table is registered under the table's group, with the
// key, the type name, the description and the check its row gives; its
// default is the value its variable holds at that moment, so the variable is
// defined (with its default) above the table in the same file. A point is
// created with the fault-injection registry and stored in its variable. The
// rows are registered in their order, which is the order in which the points
// are listed. A file whose options lie in several groups has a table per
// group. Register returns true, for the file's static flag.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/kernix/Stress.h"
#include "server/config/TavConfigManager.h"
#include "server/config/TavFaultPoint.h"

namespace TavOptionTable {

// One row: registers its option or point under the table's group.
class Row {
public:
   explicit Row(std::function<void(const char* group)> add)
      : _add(std::move(add))
   {}
   void Add(const char* group) const { _add(group); }

private:
   std::function<void(const char* group)> _add;
};

// An option of either scope (runtime true: changed in place, read through
// its TavConfigOpts accessor).
template <typename T>
Row Option(T* variable, const char* key, const char* typeName, const char* description, bool runtime,
           TavConfigManager::Check<T> check)
{
   return Row([=](const char* group) {
      TavConfigManager::RegisterOption(TavConfigManager::GetInstance(), variable, key, group, description, runtime,
                                       typeName, check);
   });
}

// A boot-scope option: code reads the variable, a change takes effect at the
// next start. T is bool, int, unsigned int, long, double or std::string.
template <typename T>
Row Boot(T* variable, const char* key, const char* typeName, const char* description,
         std::type_identity_t<TavConfigManager::Check<T>> check = {})
{
   return Option(variable, key, typeName, description, false, std::move(check));
}

// A runtime-scope option.
template <typename T>
Row Runtime(T* variable, const char* key, const char* typeName, const char* description,
            std::type_identity_t<TavConfigManager::Check<T>> check = {})
{
   return Option(variable, key, typeName, description, true, std::move(check));
}

// A boot-scope text option limited to values.
Row Enum(std::string* variable, const char* key, std::vector<std::string> values, const char* description);

// A point of levels 0 to 1000000 (a level L fires one time in L), off
// (level 0) at start, with no extra number: the range most points have.
Row Fault(TavFaultPoint* point, const char* name, const char* description);
// The same with levels 0 to maximum.
Row Fault(TavFaultPoint* point, const char* name, int maximum, const char* description);
// A point with every number of its own (see StressRegisterer::NewOption).
Row Fault(TavFaultPoint* point, const char* name, int minimum, int maximum, int initialLevel, int extraNumber,
          const char* description);

// Registers the rows in order; options under group.
bool Register(const char* group, std::span<const Row> rows);
// A table of points only.
bool Register(std::span<const Row> rows);

// A check that refuses 0 (a count or size the code divides by or waits on).
template <typename T>
std::string NonZero(const T& v)
{
   return v != 0 ? std::string() : std::string("must not be 0");
}

// A check that refuses 0 and below: a count of tries or threads, or the
// interval of a loop that retries or repeats, where such a value would stop
// the server's work (nothing tried, nothing run, a loop that spins).
template <typename T>
std::string Positive(const T& v)
{
   return v > 0 ? std::string() : std::string("must be greater than 0");
}

} // namespace TavOptionTable
