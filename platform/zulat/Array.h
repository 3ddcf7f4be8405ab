// Arrays of values: Array<T> of primitives and enumeration ordinals,
// DataArray<T> of counted data objects (or managed-object references).
//
// Contract the system relies on:
//  - Arrays are counted Any values; their contents are not synchronised.
//  - Copies and clones are deep: a DataArray copy clones every element
//    (so editing a copied group spec never changes the original); the
//    elements of a DataArray<MoRef> are shared, as MoRef::_Clone shares.
//  - ArrayBase gives the runtime element access without knowing T:
//    GetItem boxes an element, AppendItem narrows a value to the element
//    class and throws Kernix::TypeMismatchException (array unchanged) when
//    it is of another class; a value with a count of 0 is owned by the call.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/zulat/Any.h"
#include "platform/zulat/Primitive.h"
#include "platform/zulat/Type.h"

namespace Zulat {

class ArrayBase : public Any {
public:
   virtual size_t GetLength() const = 0;
   // The element boxed (or, for data arrays, the element itself).
   virtual Kernix::Ref<Any> GetItem(size_t i) const = 0;
   virtual void AppendItem(Any* value) = 0;
   virtual void Clear() = 0;
   virtual const Type* GetItemType() const = 0;
   Type* _GetType() const override { return GetItemType()->GetArrayType(); }
   // Element-wise with AreEqualAnysInt; the lengths must match.
   bool _IsEqual(const Any* other, bool onlySet) const override;
};

template <class T>
class Array : public ArrayBase {
public:
   Array() = default;
   explicit Array(std::vector<T> v)
      : values(std::move(v))
   {}
   Array(const Array& o)
      : ArrayBase(),
        values(o.values)
   {}

   size_t GetLength() const override { return values.size(); }
   Kernix::Ref<Any> GetItem(size_t i) const override
   {
      if constexpr (std::is_same_v<T, bool>)
         return Kernix::Ref<Any>(Primitive<bool>::Factory::Get(values.at(i)));
      else
         return Kernix::Ref<Any>(new Primitive<T>(values.at(i)));
   }
   void AppendItem(Any* value) override
   {
      Kernix::Ref<Any> keep(value); // a new box (count 0) is freed after the copy
      if constexpr (std::is_enum_v<T>) {
         values.push_back(static_cast<T>(Narrow<Primitive<T>>(NotNull(value))->GetOrdinal()));
      } else {
         values.push_back(Narrow<Primitive<T>>(NotNull(value))->value);
      }
   }
   void Clear() override { values.clear(); }
   const Type* GetItemType() const override { return GetItemTypeOf<T>(); }
   Any* _Clone() const override { return new Array(*this); }

   size_t size() const { return values.size(); }
   bool empty() const { return values.empty(); }
   T& operator[](size_t i) { return values[i]; }
   const T& operator[](size_t i) const { return values[i]; }
   void push_back(T v) { values.push_back(std::move(v)); }

   std::vector<T> values;

private:
   static Any* NotNull(Any* v)
   {
      if (v == nullptr)
         Kernix::ThrowTypeMismatchException(typeid(Primitive<T>), typeid(std::nullptr_t));
      return v;
   }
};

class DataArrayBase : public ArrayBase {
public:
   // The element's declared type.
   virtual const Type* _GetItemType() const = 0;
   const Type* GetItemType() const override { return _GetItemType(); }
};

template <class T>
class DataArray : public DataArrayBase {
public:
   DataArray() = default;
   DataArray(const DataArray& o)
      : DataArrayBase()
   {
      items.reserve(o.items.size());
      for (const auto& e : o.items) {
         items.emplace_back(e ? static_cast<T*>(e->_Clone()) : nullptr);
      }
   }

   size_t GetLength() const override { return items.size(); }
   Kernix::Ref<Any> GetItem(size_t i) const override { return Kernix::Ref<Any>(items.at(i).get()); }
   void AppendItem(Any* value) override { items.emplace_back(Narrow<T>(value)); }
   void Clear() override { items.clear(); }
   const Type* _GetItemType() const override
   {
      if constexpr (std::is_same_v<T, MoRef>)
         return GetNoType<MoRef>();
      else
         return GetDoType<T>();
   }
   Any* _Clone() const override { return new DataArray(*this); }

   size_t size() const { return items.size(); }
   bool empty() const { return items.empty(); }
   T* operator[](size_t i) const { return items[i].get(); }
   void push_back(T* v) { items.emplace_back(v); }
   void push_back(Kernix::Ref<T> v) { items.push_back(std::move(v)); }

   std::vector<Kernix::Ref<T>> items;
};

} // namespace Zulat
