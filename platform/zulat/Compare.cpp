#include "platform/zulat/Compare.h"

#include <typeinfo>

#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"

namespace Zulat {

bool IsAnySet(const Any* a)
{
   if (a == nullptr)
      return false;
   if (auto* arr = dynamic_cast<const ArrayBase*>(a))
      return arr->GetLength() > 0;
   return true;
}

bool AreEqualAnysInt(const Any* a, const Any* b, uint32_t, bool onlySet)
{
   bool aSet = IsAnySet(a);
   bool bSet = IsAnySet(b);
   if (!bSet)
      return onlySet || !aSet;
   if (!aSet)
      return false;
   if (a == b)
      return true;
   // Members of a base type may hold different subclasses on the two sides;
   // only values of one class may be compared member by member.
   if (typeid(*a) != typeid(*b))
      return false;
   return a->_IsEqual(b, onlySet);
}

void DiffAnyPropertiesInt(const Any* a, const Any* b, const std::string& prefix, const char* name, uint32_t,
                          PropertyDiffSet& diffs)
{
   bool aSet = IsAnySet(a);
   bool bSet = IsAnySet(b);
   if (!aSet && !bSet)
      return;
   std::string path = prefix + name;
   if (aSet != bSet || typeid(*a) != typeid(*b)) {
      diffs.Append(std::move(path));
      return;
   }
   if (a == b)
      return;
   if (dynamic_cast<const DynamicData*>(a) != nullptr) {
      a->_DiffProperties(b, path, diffs);
   } else if (!a->_IsEqual(b, false)) {
      diffs.Append(std::move(path));
   }
}

} // namespace Zulat
