/*
 * Expands numbered placeholders in one pass, so text brought in by an argument is not scanned for
 * placeholders again.
 */
#include "shared/TavFormat.h"

#include <cstdio>

void TavFormatAppend(std::string& out, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  out.append(buf);
}

std::string TavFormatRendered(const char* format, const std::vector<std::string>& args) {
  std::string out;
  if (format == nullptr) {
    return out;
  }
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    size_t n = 0;
    const char* q = p + 1;
    while (*q >= '0' && *q <= '9' && n < 1000) {
      n = n * 10 + static_cast<size_t>(*q - '0');
      ++q;
    }
    // With two arguments "%12" gives n = 12, so the percent sign is kept and "12" follows as plain
    // text.
    if (q == p + 1 || n == 0 || n > args.size()) {
      out.push_back('%');
      continue;
    }
    out.append(args[n - 1]);
    p = q - 1;
  }
  return out;
}
