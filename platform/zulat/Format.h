// Text form of any value, for logs and error texts.
//
// Data objects render as "(<wire name>) { name = value, ... }" with unset
// members left out, arrays as "[ ... ]", strings quoted, enumerations as
// their value text, references as "'<type>:<id>'". Options: bit 0 renders
// on one line (no newlines or indentation). Never throws for a value whose
// types are registered; a null value renders as "<unset>".
#pragma once

#include <string>

namespace Zulat {

class Any;

enum FormatOptions : int {
   FORMAT_ONE_LINE = 1,
};

std::string FormatObject(const Any* value, int options);

// The text a fault or other value is reported with in error messages: the
// one-line form of FormatObject.
class SerializeFormatter {
public:
   static std::string Format(const Any* value) { return FormatObject(value, FORMAT_ONE_LINE); }
};

} // namespace Zulat
