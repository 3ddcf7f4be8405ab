/*
 * An LZ77 coder and decoder for a byte stream of literal runs and back references, in two levels
 * that differ in how long matches and far distances are written. The compressor remembers the last
 * position of each three-byte hash, takes the first match it verifies and emits the pending
 * literals before it. The decoder reads the level from the top bits of the first byte, then
 * replays instructions until the input ends. The compressor gets no output size, so its caller
 * must provide room for expansion; the decoder is bounded by maxout.
 */
#include "shared/FastLz.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kHashLog = 13;
constexpr size_t kHashSlots = size_t{1} << kHashLog;
// A run is stored minus one in five bits, so control bytes 0 to 31 are literals and larger ones
// are references.
constexpr size_t kMaxLiteralRun = 32;
// A reference takes at least two bytes, so three is the shortest match that saves anything.
constexpr size_t kMinMatch = 3;
// Largest match one level-1 instruction can carry: 9 + 255.
constexpr size_t kLevel1MaxMatch = 264;
// Distances are stored minus one. Level 1 reaches 8192 bytes back; level 2's
// near form stops one short of that because its all-ones field announces the
// far form, which adds a 16-bit extension to 8191.
constexpr size_t kLevel1MaxStoredDistance = 8191;
constexpr size_t kLevel2NearLimit = 8191;
constexpr size_t kLevel2MaxStoredDistance = 8191 + 65535;
// A far reference costs four bytes or more, so shorter ones do not pay.
constexpr size_t kLevel2MinFarMatch = 5;

inline uint32_t Read24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }

// Number of equal leading bytes of a and b, at most n; eight at a time.
inline size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t n)
{
   size_t len = 0;
   while (len + 8 <= n) {
      uint64_t x, y;
      std::memcpy(&x, a + len, 8);
      std::memcpy(&y, b + len, 8);
      if (x != y) {
         // On a little-endian host the lowest differing bit lies in the first differing byte: a
         // first difference in byte 3 gives 24 to 31 trailing zeros, and dividing by 8 gives 3.
         return len + size_t(__builtin_ctzll(x ^ y) / 8);
      }
      len += 8;
   }
   while (len < n && a[len] == b[len]) {
      ++len;
   }
   return len;
}

// Keeps the top 13 bits of the product as the slot number.
inline uint32_t Hash24(uint32_t v) { return (v * 2654435761u) >> (32 - kHashLog); }

uint8_t* EmitLiterals(uint8_t* op, const uint8_t* src, size_t n)
{
   // 70 literals become runs of 32, 32 and 6, 73 bytes in all. Zero literals write nothing.
   while (n > 0) {
      size_t run = n < kMaxLiteralRun ? n : kMaxLiteralRun;
      *op++ = uint8_t(run - 1);
      std::memcpy(op, src, run);
      op += run;
      src += run;
      n -= run;
   }
   return op;
}

// One level-1 back reference; length in [3, 264], stored distance < 8192.
uint8_t* EmitLevel1Ref(uint8_t* op, size_t len, size_t dist)
{
   // Length 5 at stored distance 300 gives (3 << 5) | 1 = 97, then 44. From length 9 the three-bit
   // field is 7 and a further byte holds the rest.
   if (len < 9) {
      *op++ = uint8_t(((len - 2) << 5) | (dist >> 8));
   } else {
      *op++ = uint8_t((7 << 5) | (dist >> 8));
      *op++ = uint8_t(len - 9);
   }
   *op++ = uint8_t(dist & 0xff);
   return op;
}

uint8_t* EmitLevel1Match(uint8_t* op, size_t len, size_t dist)
{
   while (len > kLevel1MaxMatch) {
      // Never leave a remainder too short to be a reference of its own.
      size_t part = len - kLevel1MaxMatch < kMinMatch ? len - kMinMatch : kLevel1MaxMatch;
      op = EmitLevel1Ref(op, part, dist);
      len -= part;
   }
   return EmitLevel1Ref(op, len, dist);
}

uint8_t* EmitLevel2Match(uint8_t* op, size_t len, size_t dist)
{
   // Stored distance 8191 would be written as 31 and 255, which is the far mark itself, so it
   // already takes the far form.
   const bool far = dist >= kLevel2NearLimit;
   const size_t field = far ? 31 : (dist >> 8);
   if (len < 9) {
      *op++ = uint8_t(((len - 2) << 5) | field);
   } else {
      *op++ = uint8_t((7 << 5) | field);
      size_t rest = len - 9;
      // A byte of 255 means another follows, so the last must be below 255, even if it is 0:
      // length 300 writes 255, 36 and length 264 writes 255, 0.
      while (rest >= 255) {
         *op++ = 255;
         rest -= 255;
      }
      *op++ = uint8_t(rest);
   }
   if (far) {
      // Stored distance 10000 leaves 1809, written high byte first as 7, 17.
      const size_t ext = dist - kLevel2NearLimit;
      *op++ = 255;
      *op++ = uint8_t(ext >> 8);
      *op++ = uint8_t(ext & 0xff);
   } else {
      *op++ = uint8_t(dist & 0xff);
   }
   return op;
}

int Compress(void* scratch, int level, const void* input, int length, void* output)
{
   if (length <= 0) {
      return 0;
   }
   const uint8_t* const in = static_cast<const uint8_t*>(input);
   const uint8_t* const end = in + length;
   uint8_t* const out = static_cast<uint8_t*>(output);
   uint8_t* op = out;

   // Too short to gain from a match. The output is a single literal run, which reads the same in
   // both levels, so no level mark is set.
   if (length < 4) {
      return int(EmitLiterals(op, in, size_t(length)) - out);
   }

   const uint8_t** table = static_cast<const uint8_t**>(scratch);
   // Slots left from an earlier call would point into another buffer. The start of the input is a
   // harmless filler, because each candidate's bytes are compared before use.
   for (size_t i = 0; i < kHashSlots; ++i) {
      table[i] = in;
   }
   const size_t maxStored = level == 1 ? kLevel1MaxStoredDistance : kLevel2MaxStoredDistance;

   const uint8_t* anchor = in;
   const uint8_t* ip = in;
   while (ip + kMinMatch <= end) {
      const uint32_t v = Read24(ip);
      const uint32_t h = Hash24(v);
      const uint8_t* ref = table[h];
      table[h] = ip;
      // True at the first position, where the slot holds the start itself; the distance below
      // would wrap around.
      if (ref >= ip) {
         ++ip;
         continue;
      }
      const size_t dist = size_t(ip - ref) - 1;
      // Different byte triples can share a slot, so equal hashes alone prove nothing.
      if (dist > maxStored || Read24(ref) != v) {
         ++ip;
         continue;
      }
      size_t len = kMinMatch;
      const size_t avail = size_t(end - ip);
      len += MatchLength(ref + len, ip + len, avail - len);
      // The position stays in the table, and its byte joins the pending literals.
      if (level == 2 && dist >= kLevel2NearLimit && len < kLevel2MinFarMatch) {
         ++ip;
         continue;
      }
      op = EmitLiterals(op, anchor, size_t(ip - anchor));
      op = level == 1 ? EmitLevel1Match(op, len, dist) : EmitLevel2Match(op, len, dist);
      ip += len;
      anchor = ip;
      // Seed the table with the tail of the match so that repeats right after
      // it are found.
      if (ip + kMinMatch <= end) {
         table[Hash24(Read24(ip - 1))] = ip - 1;
         table[Hash24(Read24(ip - 2))] = ip - 2;
      }
   }
   op = EmitLiterals(op, anchor, size_t(end - anchor));
   if (level == 2) {
      // The first position never matches, so the stream opens with a literal run whose control
      // byte is below 32. That leaves its top three bits free for the level: 0 for level 1, 1 for
      // level 2.
      out[0] |= uint8_t(1 << 5);
   }
   return int(op - out);
}

} // namespace

extern "C" {

// In bytes, and dependent on the pointer size: 65536 with eight-byte pointers.
int tav_fastlz_scratch_size(void) { return int(kHashSlots * sizeof(const uint8_t*)); }

int tav_fastlz_compress_level_scratch(void* scratch, int level, const void* input, int length, void* output)
{
   if (level < 1) {
      return 0;
   }
   // Levels above 2 are treated as 2 here, while tav_fastlz_compress_level returns 0 for them.
   return Compress(scratch, level == 1 ? 1 : 2, input, length, output);
}

int tav_fastlz_compress_scratch(void* scratch, const void* input, int length, void* output)
{
   return Compress(scratch, length <= 65535 ? 1 : 2, input, length, output);
}

int tav_fastlz_compress_level(int level, const void* input, int length, void* output)
{
   if (level != 1 && level != 2) {
      return 0;
   }
   const uint8_t* table[kHashSlots];
   return Compress(table, level, input, length, output);
}

int tav_fastlz_compress(const void* input, int length, void* output)
{
   // With eight-byte pointers this takes 64 KiB of the calling thread's stack; the scratch
   // variants avoid that.
   const uint8_t* table[kHashSlots];
   return Compress(table, length <= 65535 ? 1 : 2, input, length, output);
}

// Returns the number of bytes written, or 0 for malformed input or output that does not fit, when
// part of output may already be overwritten. A result below maxout is not an error here, so
// callers that know the size must compare it. Input and output must not overlap.
int tav_fastlz_decompress(const void* input, int length, void* output, int maxout)
{
   if (length <= 0 || maxout < 0) {
      return 0;
   }
   const uint8_t* ip = static_cast<const uint8_t*>(input);
   const uint8_t* const ipEnd = ip + length;
   uint8_t* const out = static_cast<uint8_t*>(output);
   uint8_t* op = out;
   uint8_t* const opEnd = out + maxout;

   const unsigned level = (ip[0] >> 5) + 1;
   if (level > 2) {
      return 0;
   }
   // The mask removes the level bits, so the first instruction is always read as a literal run.
   size_t ctrl = *ip++ & 31;
   for (;;) {
      if (ctrl >= 32) {
         // The field holds length minus 2, and 3 is added further down: field 1 gives 3. Field 7
         // gives 6 here and means that extra length bytes follow.
         size_t len = (ctrl >> 5) - 1;
         size_t ofs = (ctrl & 31) << 8;
         if (len == 6) {
            if (level == 1) {
               if (ip >= ipEnd) {
                  return 0;
               }
               len += *ip++;
            } else {
               uint8_t code;
               do {
                  if (ip >= ipEnd) {
                     return 0;
                  }
                  code = *ip++;
                  // Extra bytes 255, 36 give 6 + 291 + 3 = 300.
                  len += code;
               } while (code == 255);
            }
         }
         if (ip >= ipEnd) {
            return 0;
         }
         const uint8_t low = *ip++;
         ofs += low;
         len += 3;
         if (level == 2 && low == 255 && (ctrl & 31) == 31) {
            if (ipEnd - ip < 2) {
               return 0;
            }
            ofs = kLevel2NearLimit + ((size_t(ip[0]) << 8) | ip[1]);
            ip += 2;
         }
         const size_t dist = ofs + 1;
         // A reference may not reach before the start of the output nor write past its end.
         if (dist > size_t(op - out) || len > size_t(opEnd - op)) {
            return 0;
         }
         const uint8_t* ref = op - dist;
         if (dist >= 8 && size_t(opEnd - op) >= len + 8) {
            // Whole words; the last one may run up to seven bytes past the
            // match, still inside the output, where later output replaces it.
            // Each word reads only bytes written before it.
            uint8_t* d = op;
            for (size_t left = len;; left -= 8, d += 8, ref += 8) {
               std::memcpy(d, ref, 8);
               if (left <= 8) {
                  break;
               }
            }
            op += len;
         } else if (dist >= len) {
            std::memcpy(op, ref, len);
            op += len;
         } else {
            // Source and target overlap, so each byte must be written before it is read again:
            // distance 2 after "ab" with length 5 yields "ababa".
            for (size_t i = 0; i < len; ++i) {
               *op++ = *ref++;
            }
         }
      } else {
         const size_t run = ctrl + 1;
         if (size_t(ipEnd - ip) < run || size_t(opEnd - op) < run) {
            return 0;
         }
         // Copies 32 bytes even for a shorter run, so both buffers need that much left. The
         // pointers advance by run only, and later output replaces the surplus.
         if (size_t(ipEnd - ip) >= kMaxLiteralRun && size_t(opEnd - op) >= kMaxLiteralRun) {
            std::memcpy(op, ip, kMaxLiteralRun); // a fixed size is one or two moves
         } else {
            std::memcpy(op, ip, run);
         }
         ip += run;
         op += run;
      }
      // The only successful way out: the input has to end exactly after a complete instruction.
      if (ip >= ipEnd) {
         break;
      }
      ctrl = *ip++;
   }
   return int(op - out);
}

} // extern "C"
