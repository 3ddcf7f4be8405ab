// A value that may be unset.
//
// Contract the system relies on:
//  - A default Optional is unset. Assigning a value sets it; Reset unsets it.
//  - GetValue on an unset Optional throws InvalidStateException.
//  - Optional<bool> is one byte, stored as it is kept in data objects:
//    0 = false, 1 = true, 0xFF = unset; any byte with the top bit set reads
//    as unset (so 0x80..0xFE found in memory are unset, never true).
//  - Not thread-safe: guard an Optional shared between threads.
#pragma once

#include "platform/kernix/Exception.h"

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace Kernix {

template <class T>
class Optional {
public:
   Optional() noexcept
      : _set(false)
   {}
   Optional(const T& v)
      : _set(true)
   {
      new (&_storage) T(v);
   }
   Optional(T&& v)
      : _set(true)
   {
      new (&_storage) T(std::move(v));
   }
   Optional(const Optional& o)
      : _set(o._set)
   {
      if (_set)
         new (&_storage) T(o.Ref());
   }
   Optional(Optional&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
      : _set(o._set)
   {
      if (_set)
         new (&_storage) T(std::move(o.Ref()));
   }
   ~Optional() { Reset(); }

   Optional& operator=(const Optional& o)
   {
      if (this != &o) {
         if (o._set)
            *this = o.Ref();
         else
            Reset();
      }
      return *this;
   }
   Optional& operator=(Optional&& o)
   {
      if (this != &o) {
         if (o._set)
            *this = std::move(o.Ref());
         else
            Reset();
      }
      return *this;
   }
   Optional& operator=(const T& v)
   {
      if (_set)
         Ref() = v;
      else {
         new (&_storage) T(v);
         _set = true;
      }
      return *this;
   }
   Optional& operator=(T&& v)
   {
      if (_set)
         Ref() = std::move(v);
      else {
         new (&_storage) T(std::move(v));
         _set = true;
      }
      return *this;
   }

   bool IsSet() const noexcept { return _set; }
   explicit operator bool() const noexcept { return _set; }
   void Reset() noexcept
   {
      if (_set) {
         Ref().~T();
         _set = false;
      }
   }
   void Unset() noexcept { Reset(); }

   const T& GetValue() const
   {
      if (!_set)
         throw InvalidStateException("Optional value is not set");
      return Ref();
   }
   T& GetValue()
   {
      if (!_set)
         throw InvalidStateException("Optional value is not set");
      return Ref();
   }
   T GetValueOr(const T& dflt) const { return _set ? Ref() : dflt; }
   const T& operator*() const { return GetValue(); }
   T& operator*() { return GetValue(); }
   const T* operator->() const { return &GetValue(); }
   T* operator->() { return &GetValue(); }
   // Sets a default-constructed value if unset; returns the value.
   T& Emplace()
   {
      if (!_set) {
         new (&_storage) T();
         _set = true;
      }
      return Ref();
   }

   friend bool operator==(const Optional& a, const Optional& b)
   {
      if (a._set != b._set)
         return false;
      return !a._set || a.Ref() == b.Ref();
   }
   friend bool operator!=(const Optional& a, const Optional& b) { return !(a == b); }

private:
   T& Ref() noexcept { return *std::launder(reinterpret_cast<T*>(&_storage)); }
   const T& Ref() const noexcept { return *std::launder(reinterpret_cast<const T*>(&_storage)); }

   alignas(T) unsigned char _storage[sizeof(T)];
   bool _set;
};

template <>
class Optional<bool> {
public:
   static constexpr uint8_t kUnset = 0xFF;

   constexpr Optional() noexcept
      : _byte(kUnset)
   {}
   constexpr Optional(bool v) noexcept
      : _byte(v ? 1 : 0)
   {}
   Optional& operator=(bool v) noexcept
   {
      _byte = v ? 1 : 0;
      return *this;
   }

   bool IsSet() const noexcept { return (_byte & 0x80) == 0; }
   explicit operator bool() const noexcept { return IsSet(); }
   void Reset() noexcept { _byte = kUnset; }
   void Unset() noexcept { Reset(); }
   bool GetValue() const
   {
      if (!IsSet())
         throw InvalidStateException("Optional value is not set");
      return _byte != 0;
   }
   bool GetValueOr(bool dflt) const noexcept { return IsSet() ? _byte != 0 : dflt; }
   bool operator*() const { return GetValue(); }
   // The stored byte, for serialisation and tests.
   uint8_t GetRawByte() const noexcept { return _byte; }
   static Optional FromRawByte(uint8_t b) noexcept
   {
      Optional o;
      o._byte = b;
      return o;
   }

   friend bool operator==(const Optional& a, const Optional& b) noexcept
   {
      if (a.IsSet() != b.IsSet())
         return false;
      return !a.IsSet() || (a._byte != 0) == (b._byte != 0);
   }
   friend bool operator!=(const Optional& a, const Optional& b) noexcept { return !(a == b); }

private:
   uint8_t _byte;
};

static_assert(sizeof(Optional<bool>) == 1, "Optional<bool> must stay one byte");

} // namespace Kernix
