// Equality and differences of values held by reference (nested data
// objects, faults, arrays, any-typed values, managed-object references).
//
// Contract the system relies on:
//  - Either value may be null. A null value and an empty array are both
//    "unset": two unset values are equal and record no difference.
//  - The dynamic classes are compared first: values of different classes
//    (a CloudLocation against a HostFilePathLocation held in one Location
//    member) are unequal, and their difference is the whole path. Only
//    values of one class reach _IsEqual / _DiffProperties.
//  - onlySet: when b is unset, the values count as equal.
//  - Arrays compare element by element in order; a difference inside an
//    array is recorded as the array's path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/zulat/Any.h"

namespace Zulat {

// The changed property paths found by a difference, in the order found.
class PropertyDiffSet {
public:
   void Append(std::string path) { _paths.push_back(std::move(path)); }
   const std::vector<std::string>& GetPaths() const { return _paths; }
   size_t size() const { return _paths.size(); }
   bool empty() const { return _paths.empty(); }
   void Clear() { _paths.clear(); }

private:
   std::vector<std::string> _paths;
};

bool AreEqualAnysInt(const Any* a, const Any* b, uint32_t flags, bool onlySet);
// Records prefix + name (name is ".member") when a and b differ, or the
// paths inside them when both are data objects of one class.
void DiffAnyPropertiesInt(const Any* a, const Any* b, const std::string& prefix, const char* name, uint32_t flags,
                          PropertyDiffSet& diffs);
// Whether a reference-held value counts as set (not null, not an empty array).
bool IsAnySet(const Any* a);

} // namespace Zulat
