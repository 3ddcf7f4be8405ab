// Boxed values: Primitive<T> holds one string, number, boolean, date-time,
// byte vector or enumeration ordinal as a counted Any.
//
// Contract the system relies on:
//  - Two boxes are equal when they have the same class and equal values.
//  - Primitive<bool>::Factory::sTrue / sFalse are shared, never released,
//    and never null once the library is loaded.
//  - A box of an enumeration E is a Primitive<E>; all of them derive from
//    EnumValue, through which the runtime reads the ordinal without knowing E.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/zulat/Any.h"
#include "platform/zulat/DateTime.h"
#include "platform/zulat/Type.h"

namespace Zulat {

using Binary = std::vector<unsigned char>;

template <>
Type* GetNoType<std::string>();
template <>
Type* GetNoType<long>();
template <>
Type* GetNoType<int>();
template <>
Type* GetNoType<bool>();
template <>
Type* GetNoType<DateTime>();
template <>
Type* GetNoType<Binary>();
template <>
Type* GetNoType<Any>();
template <>
Type* GetNoType<MoRef>();

// Common base of the boxes of every enumeration.
class EnumValue : public Any {
public:
   explicit EnumValue(int32_t ordinal)
      : _ordinal(ordinal)
   {}
   int32_t GetOrdinal() const { return _ordinal; }
   // The enumeration's runtime type.
   virtual EnumType* GetEnumType() const = 0;
   Type* _GetType() const override;
   bool _IsEqual(const Any* other, bool onlySet) const override;

protected:
   int32_t _ordinal;
};

template <class T, bool IsEnum = std::is_enum_v<T>>
class Primitive;

template <class T>
class Primitive<T, false> : public Any {
public:
   Primitive()
      : value()
   {}
   explicit Primitive(T v)
      : value(std::move(v))
   {}
   Type* _GetType() const override { return GetNoType<T>(); }
   Any* _Clone() const override { return new Primitive(value); }
   bool _IsEqual(const Any* other, bool) const override
   {
      auto* o = dynamic_cast<const Primitive*>(other);
      return o != nullptr && o->value == value;
   }
   T value;
};

template <>
class Primitive<bool, false> : public Any {
public:
   explicit Primitive(bool v)
      : value(v)
   {}
   Type* _GetType() const override { return GetNoType<bool>(); }
   // The shared boxes are immutable, so a clone may share them.
   Any* _Clone() const override { return new Primitive(value); }
   bool _IsEqual(const Any* other, bool) const override
   {
      auto* o = dynamic_cast<const Primitive*>(other);
      return o != nullptr && o->value == value;
   }
   const bool value;

   struct Factory {
      static Primitive* const sTrue;
      static Primitive* const sFalse;
      static Primitive* Get(bool v) { return v ? sTrue : sFalse; }
   };
};

template <class E>
class Primitive<E, true> : public EnumValue {
public:
   explicit Primitive(int32_t ordinal = 0)
      : EnumValue(ordinal)
   {}
   explicit Primitive(E v)
      : EnumValue(static_cast<int32_t>(v))
   {}
   EnumType* GetEnumType() const override { return Zulat::GetEnumType<E>(); }
   Any* _Clone() const override { return new Primitive(_ordinal); }
   E GetValue() const { return static_cast<E>(_ordinal); }
};

// methodName values are boxed as strings; this names their wire type.
Type* GetMethodNameType();

// The runtime type of an array element of C++ type T.
template <class T>
const Type* GetItemTypeOf()
{
   if constexpr (std::is_enum_v<T>)
      return GetEnumType<T>();
   else
      return GetNoType<T>();
}

} // namespace Zulat
