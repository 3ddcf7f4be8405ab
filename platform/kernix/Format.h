// Numbered-placeholder formatting: "%1" .. "%n" stand for the arguments in
// order; "%%" is one percent sign.
//
// Contract the system relies on:
//  - A placeholder is '%' followed by decimal digits, read greedily ("%10"
//    is argument 10); an argument may be used any number of times, in any
//    order. A placeholder whose argument is missing (or "%0") is copied to
//    the output unchanged. A '%' not followed by a digit or '%' is copied.
//  - Strings are copied unchanged, integers in decimal, bool as "true" or
//    "false", double in its shortest form that reads back as the same value,
//    exceptions as their what() text, pointers as "0x..." and null pointers
//    as "(null)"; custom arguments call their function with the output.
//  - A PrintFormatter refers to its argument; it is meant to be built and
//    used within one full expression (the value must outlive the call).
//  - Pure functions: safe on any thread.
#pragma once

#include "platform/kernix/Writer.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace Kernix {

class PrintFormatter {
public:
   enum class Kind : uint8_t { String, Signed, Unsigned, Double, Bool, Char, Exception, Pointer, Custom };
   // A custom argument: fn writes the value's text to out.
   using CustomFunc = void (*)(Writer& out, const void* value);

   PrintFormatter(const std::string& s) noexcept
      : _kind(Kind::String),
        _str(s)
   {}
   PrintFormatter(std::string_view s) noexcept
      : _kind(Kind::String),
        _str(s)
   {}
   PrintFormatter(const char* s) noexcept
      : _kind(Kind::String),
        _str(s ? std::string_view(s) : std::string_view("(null)"))
   {}
   PrintFormatter(char* s) noexcept
      : PrintFormatter(static_cast<const char*>(s))
   {}
   PrintFormatter(bool b) noexcept
      : _kind(Kind::Bool)
   {
      _u = b;
   }
   PrintFormatter(char c) noexcept
      : _kind(Kind::Char)
   {
      _u = static_cast<unsigned char>(c);
   }
   template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                                          std::is_signed_v<I>,
                                       int> = 0>
   PrintFormatter(I v) noexcept
      : _kind(Kind::Signed)
   {
      _i = static_cast<int64_t>(v);
   }
   template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                                          std::is_unsigned_v<I>,
                                       int> = 0>
   PrintFormatter(I v) noexcept
      : _kind(Kind::Unsigned)
   {
      _u = static_cast<uint64_t>(v);
   }
   template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
   PrintFormatter(E v) noexcept
      : PrintFormatter(static_cast<std::underlying_type_t<E>>(v))
   {}
   PrintFormatter(double d) noexcept
      : _kind(Kind::Double)
   {
      _d = d;
   }
   PrintFormatter(float d) noexcept
      : _kind(Kind::Double)
   {
      _d = d;
   }
   PrintFormatter(const std::exception& e) noexcept
      : _kind(Kind::Exception)
   {
      _p = &e;
   }
   PrintFormatter(const void* p) noexcept
      : _kind(Kind::Pointer)
   {
      _p = p;
   }
   PrintFormatter(std::nullptr_t) noexcept
      : _kind(Kind::Pointer)
   {
      _p = nullptr;
   }
   PrintFormatter(const void* value, CustomFunc fn) noexcept
      : _kind(Kind::Custom),
        _fn(fn)
   {
      _p = value;
   }
   PrintFormatter(const PrintFormatter&) = default;

   Kind GetKind() const noexcept { return _kind; }
   // Writes this argument's text.
   void Format(Writer& out) const;
   std::string ToString() const;

private:
   Kind _kind;
   std::string_view _str;
   union {
      int64_t _i;
      uint64_t _u;
      double _d;
      const void* _p;
   };
   CustomFunc _fn = nullptr;
};

namespace Detail {
// Expands fmt with args[0..n) into out / into a new string.
void PrintInternal(Writer& out, std::string_view fmt, const PrintFormatter* args, size_t n);
std::string ASPrintInternal(std::string_view fmt, const PrintFormatter* args, size_t n);
} // namespace Detail

template <class... A>
std::string ASPrint(std::string_view fmt, const A&... args)
{
   if constexpr (sizeof...(A) == 0) {
      return Detail::ASPrintInternal(fmt, nullptr, 0);
   } else {
      const PrintFormatter a[] = {PrintFormatter(args)...};
      return Detail::ASPrintInternal(fmt, a, sizeof...(A));
   }
}

template <class... A>
void Print(Writer& out, std::string_view fmt, const A&... args)
{
   if constexpr (sizeof...(A) == 0) {
      Detail::PrintInternal(out, fmt, nullptr, 0);
   } else {
      const PrintFormatter a[] = {PrintFormatter(args)...};
      Detail::PrintInternal(out, fmt, a, sizeof...(A));
   }
}

} // namespace Kernix
