/*
 * Checks identifier texts, packs them into zero-padded arrays, and turns such arrays back into
 * strings or hashes. Both public parsers share one helper that tests the characters first and the
 * length second, and writes the output only once both pass.
 */
#include "shared/TavUUID.h"

#include <cctype>

#include "shared/TavError.h"

const Tav_DiskUUID kNullDiskID = {};

uint64_t TavCStringHash(const char* text, size_t maxLen)
{
   uint64_t hash = 14695981039346656037ULL;
   for (size_t i = 0; i < maxLen && text[i] != '\0'; ++i) {
      // The byte 0xE9 enters as 0xFFFFFFFFFFFFFFE9, so it flips the upper bits too; an unsigned
      // widening would change the hash of any text with bytes above 0x7F.
      hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(text[i])));
      hash *= 1099511628211ULL;
   }
   return hash;
}

std::string StringFromBuffer(const char* buffer, size_t n)
{
   size_t len = 0;
   while (len < n && buffer[len] != '\0') {
      ++len;
   }
   return std::string(buffer, len);
}

namespace {

bool IsIdChar(char c)
{
   switch (c) {
      case ' ':
      case '+':
      case '-':
      case ':':
      case '=':
      case '_': return true;
      // isalnum is undefined for negative values, hence the cast.
      default: return std::isalnum(static_cast<unsigned char>(c)) != 0;
   }
}

TavError CheckIdText(const std::string& text)
{
   if (text.empty()) {
      return TavError::New().Comment("ID has 0 characters");
   }
   for (char c : text) {
      if (!IsIdChar(c)) {
         return TavError::New().Comment("Illegal character '%1' in Id '%2'", c, text);
      }
   }
   return TavError::NONE;
}

TavError ParseId(const std::string& text, char (&out)[kTavIdSize], const char* convertComment, const char* malformed)
{
   TavError err = CheckIdText(text);
   if (err) {
      return err.Comment(convertComment, text);
   }
   // 63 characters pass and 64 fail, because the last byte must stay NUL.
   if (text.size() > kTavIdSize - 1) {
      return TavError::New().Comment(malformed, text);
   }
   // Clears the whole array so that no earlier bytes remain behind a shorter id.
   std::memset(out, 0, kTavIdSize);
   std::memcpy(out, text.data(), text.size());
   return TavError::NONE;
}

} // namespace

TavError StringToGroupID(const std::string& text, Tav_UUID& out)
{
   return ParseId(text, out.id, "Converting group ID %1", "Malformed group ID string '%1'");
}

TavError StringToDiskID(const std::string& text, Tav_DiskUUID& out)
{
   return ParseId(text, out.id, "Converting diskID ID %1", "Malformed disk ID string '%1'");
}
