#include "platform/kernix/Format.h"

#include <charconv>
#include <cstdio>

namespace Kernix {

void PrintFormatter::Format(Writer& out) const
{
   char buf[64];
   switch (_kind) {
      case Kind::String: out.Write(_str.data(), _str.size()); return;
      case Kind::Signed: {
         auto r = std::to_chars(buf, buf + sizeof buf, _i);
         out.Write(buf, static_cast<size_t>(r.ptr - buf));
         return;
      }
      case Kind::Unsigned: {
         auto r = std::to_chars(buf, buf + sizeof buf, _u);
         out.Write(buf, static_cast<size_t>(r.ptr - buf));
         return;
      }
      case Kind::Double: {
         auto r = std::to_chars(buf, buf + sizeof buf, _d);
         out.Write(buf, static_cast<size_t>(r.ptr - buf));
         return;
      }
      case Kind::Bool: out.Write(_u ? std::string_view("true") : std::string_view("false")); return;
      case Kind::Char: {
         char c = static_cast<char>(_u);
         out.Write(&c, 1);
         return;
      }
      case Kind::Exception: out.Write(static_cast<const std::exception*>(_p)->what()); return;
      case Kind::Pointer:
         if (!_p) {
            out.Write("(null)");
         } else {
            int len = std::snprintf(buf, sizeof buf, "%p", _p);
            out.Write(buf, static_cast<size_t>(len));
         }
         return;
      case Kind::Custom:
         if (_fn)
            _fn(out, _p);
         return;
   }
}

std::string PrintFormatter::ToString() const
{
   StringWriter w;
   Format(w);
   return w.Take();
}

namespace Detail {

void PrintInternal(Writer& out, std::string_view fmt, const PrintFormatter* args, size_t n)
{
   size_t i = 0;
   size_t literalStart = 0;
   auto flush = [&](size_t end) {
      if (end > literalStart)
         out.Write(fmt.data() + literalStart, end - literalStart);
   };
   while (i < fmt.size()) {
      if (fmt[i] != '%' || i + 1 >= fmt.size()) {
         ++i;
         continue;
      }
      char next = fmt[i + 1];
      if (next == '%') {
         flush(i + 1); // keeps one '%'
         i += 2;
         literalStart = i;
         continue;
      }
      if (next < '0' || next > '9') {
         ++i;
         continue;
      }
      size_t j = i + 1;
      size_t index = 0;
      bool overflow = false;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
         if (index > 100000)
            overflow = true;
         else
            index = index * 10 + static_cast<size_t>(fmt[j] - '0');
         ++j;
      }
      if (overflow || index == 0 || index > n) {
         i = j; // left as written
         continue;
      }
      flush(i);
      args[index - 1].Format(out);
      i = j;
      literalStart = i;
   }
   flush(fmt.size());
}

std::string ASPrintInternal(std::string_view fmt, const PrintFormatter* args, size_t n)
{
   StringWriter w;
   PrintInternal(w, fmt, args, n);
   return w.Take();
}

} // namespace Detail
} // namespace Kernix
