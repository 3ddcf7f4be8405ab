// Sample values for any member of the catalogue, built through the runtime
// from the member's declared type.
#pragma once

#include "types/TavReplica.h"
#include "platform/zulat/EnumFuncs.h"

namespace TavTypesTest {

// A value that differs from the type's default (variant picks one of two).
inline Kernix::Ref<Zulat::Any> SampleItem(const Zulat::Type* t, int variant, int depth = 0)
{
   using namespace Zulat;
   // A type is recognised by the address of its TypeInfo, so the built-in types are matched first
   // and the general enum and data object cases come last.
   const TypeInfo* i = t->GetInfo();
   if (i == &gStringTypeInfo || i == &gMethodNameTypeInfo)
      return Kernix::Ref<Any>(new Primitive<std::string>(variant ? "b" : "a"));
   if (i == &gLongTypeInfo)
      return Kernix::Ref<Any>(new Primitive<long>(variant ? 7 : 5));
   if (i == &gIntTypeInfo)
      return Kernix::Ref<Any>(new Primitive<int>(variant ? 3 : 2));
   // Variant 0 gives true and variant 1 gives false, both taken from the factory's shared boxes.
   if (i == &gBoolTypeInfo)
      return Kernix::Ref<Any>(Primitive<bool>::Factory::Get(variant == 0));
   if (i == &gDateTimeTypeInfo)
      return Kernix::Ref<Any>(new Primitive<DateTime>(DateTime::FromUtcTime(variant ? 2000000 : 1000000)));
   if (i == &gBinaryTypeInfo)
      return Kernix::Ref<Any>(new Primitive<Binary>(Binary{0, static_cast<unsigned char>(variant), 255}));
   if (i == &gAnyTypeInfo)
      return Kernix::Ref<Any>(new Primitive<std::string>(variant ? "any-b" : "any-a"));
   if (i == &gSirexMethodFaultTypeInfo)
      return Kernix::Ref<Any>(new MethodFault(variant ? "fault-b" : "fault-a"));
   if (i->kind == KIND_MANAGED)
      return Kernix::Ref<Any>(new MoRef(i->name, variant ? "id-b" : "id-a"));
   // Variant 0 takes value 1 and variant 1 the last value: 1 and 3 for an enum of four, but 1 both
   // times for an enum of two.
   if (auto* e = dynamic_cast<const EnumType*>(t))
      return Kernix::Ref<Any>(e->GetFuncs().createBox(variant ? e->GetCount() - 1 : 1));
   if (auto* d = dynamic_cast<const DataObjectType*>(t)) {
      Kernix::Ref<Any> obj(d->CreateInstance());
      // Fill the first member that can differ, so that the variants do.
      for (const Property* p : d->GetAllProperties()) {
         // Depth starts at 0 and grows by one per nested object. At depth 3 object members are
         // skipped, which ends the recursion for types that contain themselves.
         if (p->IsArray() || (p->GetCategory() == PropertyCategory::Object && depth > 2))
            continue;
         Kernix::Ref<Any> v = SampleItem(p->GetType(), variant, depth + 1);
         if (!v)
            continue;
         p->SetValue(static_cast<DynamicData*>(obj.get()), v.get());
         break;
      }
      return obj;
   }
   return nullptr;
}

inline Kernix::Ref<Zulat::Any> Sample(const Zulat::Property* p, int variant)
{
   if (!p->IsArray())
      return SampleItem(p->GetType(), variant);
   // An array property gets one element, which is enough to tell it from an empty array.
   Kernix::Ref<Zulat::Any> arr(p->GetType()->GetArrayType()->CreateInstance());
   static_cast<Zulat::ArrayBase*>(arr.get())->AppendItem(SampleItem(p->GetType(), variant).get());
   return arr;
}

} // namespace TavTypesTest
