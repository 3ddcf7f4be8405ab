// Member rules shared by every data-object class: the descriptor accessors
// (get, pointer, set, swap, is-set, unset) and the member comparisons and
// differences, selected by the member's C++ form. Type libraries generate
// one switch per type that calls these; the rules live here once.
//
// Member forms and value types (what get/set exchange through void*):
//   std::string                      <-> std::string
//   Kernix::Optional<std::string>    <-> std::string (presence separate)
//   long, int32_t, enumeration       <-> long, int32_t, int32_t
//   Kernix::Optional<long|int>       <-> long, int32_t
//   bool, Kernix::Optional<bool>     <-> uint8_t (0, 1, 0xFF absent)
//   DateTime                         <-> DateTime
//   Kernix::Ref<T> (objects, arrays) <-> Kernix::Ref<Any>
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/kernix/Optional.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/Compare.h"
#include "platform/zulat/DateTime.h"

namespace Zulat {
namespace Member {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<Kernix::Optional<T>> : std::true_type {};
template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<Kernix::Ref<T>> : std::true_type {
   using Element = T;
};

template <class M>
void Get(const M& m, void* out)
{
   if constexpr (IsRef<M>::value) {
      *static_cast<Kernix::Ref<Any>*>(out) = Kernix::Ref<Any>(static_cast<Any*>(m.get()));
   } else if constexpr (std::is_same_v<M, Kernix::Optional<bool>>) {
      *static_cast<uint8_t*>(out) = m.GetRawByte();
   } else if constexpr (std::is_same_v<M, bool>) {
      *static_cast<uint8_t*>(out) = m ? 1 : 0;
   } else if constexpr (IsOptional<M>::value) {
      using V = std::remove_cv_t<std::remove_reference_t<decltype(m.GetValue())>>;
      *static_cast<V*>(out) = m.IsSet() ? m.GetValue() : V();
   } else if constexpr (std::is_enum_v<M>) {
      *static_cast<int32_t*>(out) = static_cast<int32_t>(m);
   } else {
      *static_cast<M*>(out) = m;
   }
}

// For array members: the caller passes the array its typed accessor gave
// (installed when it was null).
template <class A>
void GetArray(A* array, void* out)
{
   *static_cast<Kernix::Ref<Any>*>(out) = Kernix::Ref<Any>(static_cast<Any*>(array));
}

template <class M>
const void* Ptr(const M& m)
{
   if constexpr (IsRef<M>::value) {
      using E = typename IsRef<M>::Element;
      if constexpr (std::is_base_of_v<ArrayBase, E>) {
         return (m && m->GetLength() > 0) ? static_cast<const Any*>(m.get()) : nullptr;
      } else {
         return static_cast<const Any*>(m.get());
      }
   } else if constexpr (std::is_same_v<M, Kernix::Optional<bool>>) {
      return m.IsSet() ? static_cast<const void*>(&m) : nullptr;
   } else if constexpr (IsOptional<M>::value) {
      return m.IsSet() ? static_cast<const void*>(&m.GetValue()) : nullptr;
   } else {
      return &m;
   }
}

template <class M>
void Set(M& m, const void* in)
{
   if constexpr (IsRef<M>::value) {
      using E = typename IsRef<M>::Element;
      Any* v = static_cast<const Kernix::Ref<Any>*>(in)->get();
      E* narrowed = Narrow<E>(v); // checks before anything changes
      m = narrowed;
   } else if constexpr (std::is_same_v<M, Kernix::Optional<bool>>) {
      m = Kernix::Optional<bool>::FromRawByte(*static_cast<const uint8_t*>(in));
   } else if constexpr (std::is_same_v<M, bool>) {
      m = *static_cast<const uint8_t*>(in) != 0;
   } else if constexpr (IsOptional<M>::value) {
      using V = std::remove_cv_t<std::remove_reference_t<decltype(m.GetValue())>>;
      m = *static_cast<const V*>(in);
   } else if constexpr (std::is_enum_v<M>) {
      m = static_cast<M>(*static_cast<const int32_t*>(in));
   } else {
      m = *static_cast<const M*>(in);
   }
}

template <class M>
void Swap(M& m, void* other)
{
   using std::swap;
   swap(m, *static_cast<M*>(other));
}

template <class M>
bool IsSet(const M& m)
{
   if constexpr (IsRef<M>::value) {
      return IsAnySet(m.get());
   } else if constexpr (IsOptional<M>::value) {
      return m.IsSet();
   } else {
      return true;
   }
}

template <class M>
void Unset(M& m)
{
   if constexpr (IsRef<M>::value) {
      m = nullptr;
   } else if constexpr (IsOptional<M>::value) {
      m.Reset();
   }
}

// this-side a, other-side b.
template <class M>
bool Equal(const M& a, const M& b, uint32_t flags, bool onlySet)
{
   if constexpr (IsRef<M>::value) {
      return AreEqualAnysInt(a.get(), b.get(), flags, onlySet);
   } else if constexpr (std::is_same_v<M, Kernix::Optional<bool>>) {
      if (a.GetRawByte() == b.GetRawByte())
         return true;
      return onlySet && !b.IsSet();
   } else if constexpr (IsOptional<M>::value) {
      if (a == b)
         return true;
      return onlySet && !b.IsSet();
   } else if constexpr (std::is_same_v<M, DateTime>) {
      return a.GetUtcTime() == b.GetUtcTime();
   } else {
      return a == b;
   }
}

template <class M>
void Diff(const M& a, const M& b, const std::string& prefix, const char* name, uint32_t flags, PropertyDiffSet& diffs)
{
   if constexpr (IsRef<M>::value) {
      DiffAnyPropertiesInt(a.get(), b.get(), prefix, name, flags, diffs);
   } else {
      bool same;
      if constexpr (std::is_same_v<M, Kernix::Optional<bool>>)
         same = a.GetRawByte() == b.GetRawByte();
      else
         same = Equal(a, b, flags, false);
      if (!same)
         diffs.Append(prefix + name);
   }
}

// The copy-constructor rule for object-held members: the source's _Clone
// (which shares a MoRef), or null.
template <class T>
Kernix::Ref<T> CloneRef(const Kernix::Ref<T>& src)
{
   if (!src)
      return Kernix::Ref<T>();
   return Kernix::Ref<T>(static_cast<T*>(src->_Clone()));
}

// The typed array accessor: the member, installed empty when null.
template <class A>
A* LazyArray(Kernix::Ref<A>& member)
{
   if (A* a = member.AtomicGet())
      return a;
   // When another thread installs first, ours dies with this reference.
   Kernix::Ref<A> fresh(new A());
   member.AtomicInstall(fresh.get());
   return member.AtomicGet();
}

} // namespace Member
} // namespace Zulat
