/*
 * Turns a value graph into a flat run of visitor calls. SerializeObj brackets the run with Begin
 * and End, and Walk goes down the graph depth first, giving faults, data objects and arrays a
 * bracket of their own around what they hold.
 */
#include "platform/zulat/Serialize.h"

#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"

namespace Zulat {

namespace {
// Picks the visitor call by the value's dynamic type. Faults are tested before data objects, so a
// value that is both gets the fault bracket.
void Walk(const Any* v, const Property* prop, SerializationVisitor& vis)
{
   // An unset member still gives a call, so a visitor sees every member of an object.
   if (v == nullptr) {
      vis.UnsetValue(prop);
      return;
   }
   if (auto* f = dynamic_cast<const MethodFault*>(v)) {
      vis.BeginFault(prop, f);
      for (const Property* p : f->_GetDataType()->GetAllProperties())
         Walk(p->GetValue(f).get(), p, vis);
      vis.EndFault(prop, f);
   } else if (auto* d = dynamic_cast<const DynamicData*>(v)) {
      vis.BeginDataObject(prop, d);
      for (const Property* p : d->_GetDataType()->GetAllProperties())
         Walk(p->GetValue(d).get(), p, vis);
      vis.EndDataObject(prop, d);
   } else if (auto* a = dynamic_cast<const ArrayBase*>(v)) {
      vis.BeginArray(prop, a);
      for (size_t i = 0; i < a->GetLength(); ++i)
         Walk(a->GetItem(i).get(), nullptr, vis);
      vis.EndArray(prop, a);
   } else if (auto* s = dynamic_cast<const Primitive<std::string>*>(v)) {
      // A method name is held as a plain string, and only the member's declared type tells it
      // apart. An array element has no member, so it goes out as a string.
      if (prop != nullptr && prop->GetInfo()->type == &gMethodNameTypeInfo)
         vis.MethodNameValue(prop, s->value);
      else
         vis.StringValue(prop, s->value);
   } else if (auto* l = dynamic_cast<const Primitive<long>*>(v)) {
      vis.LongValue(prop, l->value);
   } else if (auto* i = dynamic_cast<const Primitive<int>*>(v)) {
      vis.IntValue(prop, i->value);
   } else if (auto* b = dynamic_cast<const Primitive<bool>*>(v)) {
      vis.BoolValue(prop, b->value);
   } else if (auto* t = dynamic_cast<const Primitive<DateTime>*>(v)) {
      vis.DateTimeValue(prop, t->value);
   } else if (auto* bin = dynamic_cast<const Primitive<Binary>*>(v)) {
      vis.BinaryValue(prop, bin->value);
   } else if (auto* e = dynamic_cast<const Zulat::EnumValue*>(v)) {
      vis.EnumValue(prop, e->GetEnumType(), e->GetOrdinal());
   } else if (auto* m = dynamic_cast<const MoRef*>(v)) {
      vis.MoRefValue(prop, *m);
   } else {
      vis.TypeNameValue(prop, v->_GetType() != nullptr ? v->_GetType()->GetName() : "");
   }
}
} // namespace

void SerializeObj(const Any* value, SerializationVisitor& visitor, int)
{
   visitor.Begin(value);
   Walk(value, nullptr, visitor);
   visitor.End();
}

} // namespace Zulat
