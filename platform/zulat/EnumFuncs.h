// The five functions the runtime calls on an enumeration E (boxing,
// unboxing, array conversions), the same for every E; a type library hands
// GetEnumFuncs<E>() to the EnumType it creates.
#pragma once

#include <string>

#include "platform/zulat/Array.h"
#include "platform/zulat/Primitive.h"
#include "platform/zulat/Type.h"

namespace Zulat {

template <class E>
struct EnumFuncsOf {
   // Throws the type mismatch (Primitive<E> first) for a box of another class.
   static int32_t GetOrdinal(const Any* box) { return Narrow<Primitive<E>>(box)->GetOrdinal(); }
   // No range check: the runtime checks ordinals where it reads them.
   static Any* CreateBox(int32_t ordinal) { return new Primitive<E>(ordinal); }
   static void ToTagArray(const Any* values, const EnumType* type, Kernix::Ref<Any>& out)
   {
      const Array<E>* in = Narrow<Array<E>>(values);
      // Filled before it is stored, so a failure leaves out unchanged.
      Kernix::Ref<Array<std::string>> tags(new Array<std::string>());
      tags->values.reserve(in->values.size());
      for (E v : in->values)
         tags->values.emplace_back(type->GetTag(static_cast<int32_t>(v)));
      out = Kernix::Ref<Any>(tags.get());
   }
   static ArrayBase* FromTagArray(const Any* tags, const EnumType* type)
   {
      const Array<std::string>* in = Narrow<Array<std::string>>(tags);
      // Converted before the array exists, so a bad text leaves nothing behind.
      std::vector<E> values;
      values.reserve(in->values.size());
      for (const std::string& t : in->values)
         values.push_back(static_cast<E>(type->GetValue(t)));
      return new Array<E>(std::move(values));
   }
   static ArrayBase* CreateArray() { return new Array<E>(); }
};

template <class E>
constexpr EnumFuncs GetEnumFuncs()
{
   return EnumFuncs{&EnumFuncsOf<E>::GetOrdinal, &EnumFuncsOf<E>::CreateBox, &EnumFuncsOf<E>::ToTagArray,
                    &EnumFuncsOf<E>::FromTagArray, &EnumFuncsOf<E>::CreateArray};
}

} // namespace Zulat
