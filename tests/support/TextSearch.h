// Counting what a text holds (a server's log, a fault's reason), for the
// tests that check how often something was written. Header only: the
// unit-test programs and the end-to-end ones use it alike.
#pragma once

#include <cstddef>
#include <string>

namespace TavTest {

// How many times needle stands in text, counted without overlap; 0 for an
// empty needle.
inline size_t Occurrences(const std::string& text, const std::string& needle)
{
   if (needle.empty()) {
      return 0;
   }
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++n;
   }
   return n;
}

} // namespace TavTest
