// Walking a value graph: SerializeObj calls a SerializationVisitor once per
// data object, fault, array and value, in member order (base members
// first), the same order the SOAP serialiser writes.
//
// Contract the system relies on:
//  - Begin and End bracket the walk; Begin's result is ignored.
//  - A data object gives BeginDataObject ... EndDataObject, a fault (any
//    MethodFault) BeginFault ... EndFault, an array BeginArray ... EndArray.
//  - Every member that is unset gives UnsetValue; a set member gives one
//    value call (or a nested bracket). prop is null for the top value and
//    for array elements.
//  - The walk reads only; the visitor must not change the graph.
#pragma once

#include <cstdint>
#include <string>

#include "platform/zulat/DateTime.h"
#include "platform/zulat/Primitive.h"

namespace Zulat {

class Any;
class ArrayBase;
class DynamicData;
class MethodFault;
class MoRef;
class Property;

class SerializationVisitor {
public:
   virtual ~SerializationVisitor() = default;
   virtual int Begin(const Any* root) = 0;
   virtual void End() = 0;
   virtual void BeginDataObject(const Property* prop, const DynamicData* obj) = 0;
   virtual void EndDataObject(const Property* prop, const DynamicData* obj) = 0;
   virtual void BeginArray(const Property* prop, const ArrayBase* array) = 0;
   virtual void EndArray(const Property* prop, const ArrayBase* array) = 0;
   virtual void BeginFault(const Property* prop, const MethodFault* fault) = 0;
   virtual void EndFault(const Property* prop, const MethodFault* fault) = 0;
   virtual void BoolValue(const Property* prop, bool v) = 0;
   virtual void ByteValue(const Property* prop, int8_t v) = 0;
   virtual void ShortValue(const Property* prop, int16_t v) = 0;
   virtual void IntValue(const Property* prop, int32_t v) = 0;
   virtual void LongValue(const Property* prop, int64_t v) = 0;
   virtual void FloatValue(const Property* prop, float v) = 0;
   virtual void DoubleValue(const Property* prop, double v) = 0;
   virtual void StringValue(const Property* prop, const std::string& v) = 0;
   virtual void DateTimeValue(const Property* prop, const DateTime& v) = 0;
   virtual void UriValue(const Property* prop, const std::string& v) = 0;
   virtual void BinaryValue(const Property* prop, const Binary& v) = 0;
   virtual void MoRefValue(const Property* prop, const MoRef& v) = 0;
   virtual void LinkValue(const Property* prop, const std::string& v) = 0;
   virtual void EnumValue(const Property* prop, const EnumType* type, int32_t ordinal) = 0;
   virtual void PropertyPathValue(const Property* prop, const std::string& v) = 0;
   virtual void TypeNameValue(const Property* prop, const std::string& v) = 0;
   virtual void MethodNameValue(const Property* prop, const std::string& v) = 0;
   virtual void UnsetValue(const Property* prop) = 0;
};

void SerializeObj(const Any* value, SerializationVisitor& visitor, int options);

} // namespace Zulat
