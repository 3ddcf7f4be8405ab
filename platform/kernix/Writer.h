// Byte sinks: the output side of formatting, log lines and files.
//
// Contract: Write either stores all n bytes or throws (SystemException for a
// file); a writer is used by one thread at a time unless its class says
// otherwise. Close is idempotent.
#pragma once

#include "platform/kernix/Object.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Kernix {

class Writer : public virtual Object {
public:
   virtual void Write(const void* data, size_t n) = 0;
   virtual void Close() {}
   virtual void Flush() {}

   void Write(std::string_view s) { Write(s.data(), s.size()); }
   void Write(const char* s) { Write(std::string_view(s)); }
   void Write(const std::string& s) { Write(s.data(), s.size()); }
   void Write(char c) { Write(&c, 1); }
};

// Discards everything.
class NullWriter : public ObjectImpl, public Writer {
public:
   using Writer::Write;
   void Write(const void*, size_t) override {}
};

// Collects into a string (usable on the stack).
class StringWriter : public ObjectImpl, public Writer {
public:
   using Writer::Write;
   void Write(const void* data, size_t n) override { _text.append(static_cast<const char*>(data), n); }
   const std::string& GetString() const noexcept { return _text; }
   std::string Take() { return std::move(_text); }

private:
   std::string _text;
};

} // namespace Kernix
