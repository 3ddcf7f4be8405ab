// An estimate of the memory a managed-API value takes, for diagnostics
// (the figure is a fixed cost per visited value, not an allocation count).
#pragma once

#include <cstdint>

#include "platform/zulat/Serialize.h"

namespace Zulat {
// Only a pointer to this type is used below, so the declaration is enough and its header stays
// out.
class Any;
}

// Adds a fixed number of bytes per value the runtime's walk visits; only
// link, property-path, type-name, method-name and reference values count
// their text lengths.
class ZulatObjMemoryConsumptionVisitor : public Zulat::SerializationVisitor {
public:
   uint64_t GetBytes() const { return _bytes; }

   int Begin(const Zulat::Any*) override { return 0; }
   void End() override {}
   // Containers are charged when they open, and the matching End call adds nothing. An object
   // holding one int and one bool, if the walk visits just those, comes to 8 + 4 + 1 = 13.
   void BeginDataObject(const Zulat::Property*, const Zulat::DynamicData*) override { _bytes += 8; }
   void EndDataObject(const Zulat::Property*, const Zulat::DynamicData*) override {}
   void BeginArray(const Zulat::Property*, const Zulat::ArrayBase*) override { _bytes += 8; }
   void EndArray(const Zulat::Property*, const Zulat::ArrayBase*) override {}
   void BeginFault(const Zulat::Property*, const Zulat::MethodFault*) override { _bytes += 8; }
   void EndFault(const Zulat::Property*, const Zulat::MethodFault*) override {}
   void BoolValue(const Zulat::Property*, bool) override { _bytes += 1; }
   void ByteValue(const Zulat::Property*, int8_t) override { _bytes += 1; }
   void ShortValue(const Zulat::Property*, int16_t) override { _bytes += 2; }
   void IntValue(const Zulat::Property*, int32_t) override { _bytes += 4; }
   void LongValue(const Zulat::Property*, int64_t) override { _bytes += 8; }
   void FloatValue(const Zulat::Property*, float) override { _bytes += 4; }
   void DoubleValue(const Zulat::Property*, double) override { _bytes += 8; }
   // The text length is ignored: 3 characters and 3000 characters both add 16.
   void StringValue(const Zulat::Property*, const std::string&) override { _bytes += 16; }
   void DateTimeValue(const Zulat::Property*, const Zulat::DateTime&) override { _bytes += 16; }
   void UriValue(const Zulat::Property*, const std::string&) override { _bytes += 8; }
   // Flat as well, whatever the size of the binary data.
   void BinaryValue(const Zulat::Property*, const Zulat::Binary&) override { _bytes += 32; }
   // Defined out of line because it reads the id and server GUID lengths, which needs the full
   // MoRef type. An id of 10 characters with an empty GUID adds 42.
   void MoRefValue(const Zulat::Property*, const Zulat::MoRef& v) override;
   // The text counts here: a link of 20 characters adds 28.
   void LinkValue(const Zulat::Property*, const std::string& v) override { _bytes += 8 + v.size(); }
   void EnumValue(const Zulat::Property*, const Zulat::EnumType*, int32_t) override { _bytes += 4; }
   void PropertyPathValue(const Zulat::Property*, const std::string& v) override { _bytes += 8 + v.size(); }
   void TypeNameValue(const Zulat::Property*, const std::string& v) override { _bytes += 8 + v.size(); }
   void MethodNameValue(const Zulat::Property*, const std::string& v) override { _bytes += 8 + v.size(); }
   // A property reported as unset still costs as much as a long.
   void UnsetValue(const Zulat::Property*) override { _bytes += 8; }

private:
   // Only ever grows and has no reset, so a visitor used for two values reports their sum. Use a
   // new one for each value, as GetZulatObjectMemoryConsumption does.
   uint64_t _bytes = 0;
};

int64_t GetZulatObjectMemoryConsumption(const Zulat::Any* value);
