#include "platform/zulat/DynamicData.h"

#include "platform/zulat/Compare.h"

namespace Zulat {

bool DynamicData::_IsEqual(const Any*, bool) const { return true; }

DataObjectType* DynamicData::_GetDataType() const { return GetDoType<DynamicData>(); }

void DynamicData::_DiffProperties(const Any* other, const std::string& prefix, PropertyDiffSet& diffs) const
{
   auto* o = dynamic_cast<const DynamicData*>(other);
   const DataObjectType* t = _GetDataType();
   if (o == nullptr || t == nullptr || o->_GetDataType() != t) {
      diffs.Append(prefix);
      return;
   }
   for (const Property* p : t->GetAllProperties()) {
      Kernix::Ref<Any> a = p->GetValue(this);
      Kernix::Ref<Any> b = p->GetValue(o);
      DiffAnyPropertiesInt(a.get(), b.get(), prefix, (std::string(".") + p->GetName()).c_str(), p->GetFlags(), diffs);
   }
}

} // namespace Zulat
