// Text helpers: Base64, case-insensitive comparison, number parsing, ids.
//
// Contract: pure functions, safe on any thread.
//  - Base64 uses the standard alphabet with '=' padding. Decode ignores
//    white space between groups and throws InvalidArgumentException on any
//    other character, bad padding or a length that is not whole groups.
//  - CompareIgnoringCase compares ASCII letters without case; it returns
//    true when the texts are equal that way (CompareIgnoringCaseOrder gives
//    <0, 0, >0).
//  - ParseInt accepts optional white space, a sign and decimal digits over
//    the whole text, within the type's range; otherwise returns false and
//    leaves the value alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kernix::StringUtil {

std::string Base64Encode(const void* data, size_t n);
inline std::string Base64Encode(std::string_view s) { return Base64Encode(s.data(), s.size()); }
std::string Base64Decode(std::string_view text);
std::vector<uint8_t> Base64DecodeBytes(std::string_view text);

bool CompareIgnoringCase(std::string_view a, std::string_view b);
int CompareIgnoringCaseOrder(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
std::string ToLower(std::string_view s);

bool ParseInt(std::string_view text, int32_t& value);
bool ParseInt(std::string_view text, int64_t& value);
bool ParseUnsigned(std::string_view text, uint32_t& value);
bool ParseUnsigned(std::string_view text, uint64_t& value);
bool ParseDouble(std::string_view text, double& value);
// "true"/"false" without case, also "1"/"0" and "yes"/"no".
bool ParseBool(std::string_view text, bool& value);

std::string Trim(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

// A random RFC 4122 version-4 UUID, lower-case "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string GenerateUuid();
// A short random operation id (8 lower-case alphanumerics).
std::string GenerateOpId();

} // namespace Kernix::StringUtil
