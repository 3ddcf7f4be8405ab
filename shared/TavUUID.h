// Group and disk identifiers.
//
// An identifier is a text of 1 to 63 characters (letters, digits, space and
// "+-:=_") kept NUL-terminated in a fixed array of 64 characters, so it can
// be copied into wire records and hashed without building a string. Group
// and disk ids have the same layout but distinct types, so they cannot be
// mixed up. Comparison and hashing read at most 64 characters and stop at
// the first NUL: bytes after it never matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class TavError;

inline constexpr size_t kTavIdSize = 64;

struct Tav_UUID {
   char id[kTavIdSize];
};

struct Tav_DiskUUID {
   char id[kTavIdSize];
};

// The empty disk id: stands for no disk.
extern const Tav_DiskUUID kNullDiskID;

inline bool operator==(const Tav_UUID& a, const Tav_UUID& b) { return std::strncmp(a.id, b.id, kTavIdSize) == 0; }
inline bool operator<(const Tav_UUID& a, const Tav_UUID& b) { return std::strncmp(a.id, b.id, kTavIdSize) < 0; }
inline bool operator==(const Tav_DiskUUID& a, const Tav_DiskUUID& b)
{
   return std::strncmp(a.id, b.id, kTavIdSize) == 0;
}
inline bool operator<(const Tav_DiskUUID& a, const Tav_DiskUUID& b) { return std::strncmp(a.id, b.id, kTavIdSize) < 0; }

// 64-bit FNV-1a over the characters before the first NUL (at most maxLen).
// Each character is taken as a signed byte widened to 64 bits, so hashes
// match those already stored by earlier versions.
uint64_t TavCStringHash(const char* text, size_t maxLen);

struct TavUUIDHash {
   size_t operator()(const Tav_UUID& u) const { return TavCStringHash(u.id, kTavIdSize); }
   size_t operator()(const Tav_DiskUUID& u) const { return TavCStringHash(u.id, kTavIdSize); }
};

// Parse an identifier text. On failure the output is untouched and the
// error names the text.
TavError StringToGroupID(const std::string& text, Tav_UUID& out);
TavError StringToDiskID(const std::string& text, Tav_DiskUUID& out);

// The characters before the first NUL, or all n when there is none.
std::string StringFromBuffer(const char* buffer, size_t n);
inline std::string ToString(const Tav_UUID& u) { return StringFromBuffer(u.id, kTavIdSize); }
inline std::string ToString(const Tav_DiskUUID& u) { return StringFromBuffer(u.id, kTavIdSize); }
