// Numbered-placeholder text formatting for error comments: "%1" is the
// first argument, "%2" the second, and so on ("%%" is a percent sign). A
// placeholder without an argument is kept as it stands.
//
// Arguments are anything with a TavFormatAppend overload: text, integers,
// floating point, bool ("true"/"false"), exceptions (their text) and the
// system's own values through TavMsgFmt. Pure functions, safe on any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

inline void TavFormatAppend(std::string& out, std::string_view s) { out.append(s); }
inline void TavFormatAppend(std::string& out, const std::string& s) { out.append(s); }
inline void TavFormatAppend(std::string& out, const char* s) { out.append(s != nullptr ? s : "(null)"); }
inline void TavFormatAppend(std::string& out, char* s) { TavFormatAppend(out, static_cast<const char*>(s)); }
inline void TavFormatAppend(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void TavFormatAppend(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void TavFormatAppend(std::string& out, T v) {
  out.append(std::to_string(v));
}
template <typename T>
  requires std::is_enum_v<T>
void TavFormatAppend(std::string& out, T v) {
  out.append(std::to_string(static_cast<std::underlying_type_t<T>>(v)));
}
void TavFormatAppend(std::string& out, double v);
inline void TavFormatAppend(std::string& out, float v) { TavFormatAppend(out, static_cast<double>(v)); }
inline void TavFormatAppend(std::string& out, const std::exception& e) { out.append(e.what()); }

// Substitutes the already rendered arguments into `format`.
std::string TavFormatRendered(const char* format, const std::vector<std::string>& args);

template <typename... Args>
std::string TavFormat(const char* format, const Args&... args) {
  std::vector<std::string> rendered;
  rendered.reserve(sizeof...(Args));
  (
      [&] {
        std::string s;
        TavFormatAppend(s, args);
        rendered.push_back(std::move(s));
      }(),
      ...);
  return TavFormatRendered(format, rendered);
}
