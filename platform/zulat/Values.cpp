#include "platform/zulat/Any.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/Compare.h"
#include "platform/zulat/Format.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Primitive.h"

namespace Zulat {

std::string Any::ToString() const { return FormatObject(this, 0); }

void Any::_DiffProperties(const Any* other, const std::string& prefix, PropertyDiffSet& diffs) const
{
   if (!_IsEqual(other, false))
      diffs.Append(prefix);
}

Type* EnumValue::_GetType() const { return GetEnumType(); }

bool EnumValue::_IsEqual(const Any* other, bool) const
{
   auto* o = dynamic_cast<const EnumValue*>(other);
   return o != nullptr && o->GetEnumType() == GetEnumType() && o->_ordinal == _ordinal;
}

namespace {
// The shared booleans are never released: one reference is kept forever.
Primitive<bool>* Shared(bool v)
{
   auto* p = new Primitive<bool>(v);
   p->IncRef();
   return p;
}
} // namespace

Primitive<bool>* const Primitive<bool>::Factory::sTrue = Shared(true);
Primitive<bool>* const Primitive<bool>::Factory::sFalse = Shared(false);

bool ArrayBase::_IsEqual(const Any* other, bool onlySet) const
{
   auto* o = dynamic_cast<const ArrayBase*>(other);
   if (o == nullptr || o->GetLength() != GetLength())
      return false;
   for (size_t i = 0; i < GetLength(); ++i) {
      Kernix::Ref<Any> a = GetItem(i);
      Kernix::Ref<Any> b = o->GetItem(i);
      if (!AreEqualAnysInt(a.get(), b.get(), 0, onlySet))
         return false;
   }
   return true;
}

Type* MoRef::_GetType() const { return GetNoType<MoRef>(); }

bool MoRef::_IsEqual(const Any* other, bool) const
{
   auto* o = dynamic_cast<const MoRef*>(other);
   return o != nullptr && o->_type == _type && o->_id == _id && o->_server == _server;
}

} // namespace Zulat
