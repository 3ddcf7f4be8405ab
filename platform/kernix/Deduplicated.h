// Interned values: equal values made through Deduplicated share one copy
// process-wide while any handle to it lives.
//
// Contract: handles are cheap to copy and compare (equal values give the
// same pointer); making one takes a process-wide lock; a handle may be used
// and destroyed on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Kernix {

class Deduplicated {
public:
   Deduplicated();
   explicit Deduplicated(const std::string& value);
   Deduplicated& operator=(const std::string& value) { return *this = Deduplicated(value); }

   const std::string& Get() const noexcept { return *_value; }
   operator const std::string&() const noexcept { return *_value; }
   const std::string* operator->() const noexcept { return _value.get(); }
   bool empty() const noexcept { return _value->empty(); }

   friend bool operator==(const Deduplicated& a, const Deduplicated& b) noexcept { return a._value == b._value; }
   friend bool operator!=(const Deduplicated& a, const Deduplicated& b) noexcept { return a._value != b._value; }
   friend bool operator<(const Deduplicated& a, const Deduplicated& b) noexcept { return *a._value < *b._value; }

   // Number of distinct values alive (for tests and statistics).
   static size_t GetTableSize();

private:
   std::shared_ptr<const std::string> _value;
};

} // namespace Kernix

template <>
struct std::hash<Kernix::Deduplicated> {
   size_t operator()(const Kernix::Deduplicated& d) const noexcept { return std::hash<const void*>()(&d.Get()); }
};
