/*
 * Turns FastLZ blocks back into plain bytes, either into a separate output or inside the buffer
 * that holds the input. Both decoders take the level from the first byte, then loop: a shared
 * parser describes the next instruction, the loop checks its size and distance, and only then are
 * bytes copied. The in-place loop reads buffer head and scratch tail as one input, and saves its
 * position in the state when the head is in the way.
 */
#include "shared/Ipflzd.h"

#include <algorithm>
#include <cstring>

namespace {

// Offset at which the level 2 far form starts. Near references stop at offset 8190, because 8191
// is the escape; a far field of 0 therefore gives distance 8192.
constexpr uint64_t kLevel2NearLimit = 8191;

struct Instruction {
   bool literal = false;
   uint64_t outLen = 0;    // bytes the instruction produces
   uint64_t dist = 0;      // back-reference distance (matches only)
   uint64_t codeBytes = 0; // control and extension bytes
   uint64_t payload = 0;   // literal bytes that follow the control byte
};

// Reads one instruction through peek(k), the k-th unread input byte, with
// avail unread bytes. False when the instruction runs past the input.
template <class Peek>
bool ParseInstruction(const Peek& peek, uint64_t avail, unsigned level, bool first, Instruction& ins)
{
   if (avail == 0) {
      return false;
   }
   uint64_t ctrl = peek(0);
   // The top three bits of the first byte carry the level, so they are masked off: 0x25 becomes 5,
   // a run of 6 literals.
   if (first) {
      ctrl &= 31;
   }
   if (ctrl < 32) {
      ins.literal = true;
      ins.outLen = ctrl + 1;
      ins.codeBytes = 1;
      ins.payload = ins.outLen;
      ins.dist = 0;
      return avail - 1 >= ins.payload;
   }
   // The top bits hold 1 to 7, giving 0 to 6 here, and 3 is added at the end. Control byte 0x45
   // yields 1, so 4 bytes; 6 means the length continues.
   uint64_t len = (ctrl >> 5) - 1;
   uint64_t ofs = (ctrl & 31) << 8;
   uint64_t k = 1;
   if (len == 6) {
      if (level == 1) {
         if (k >= avail) {
            return false;
         }
         len += peek(k++);
      } else {
         // Extension bytes are summed until one is below 255: 255 then 10 gives 6 + 255 + 10 + 3 =
         // 274 bytes.
         uint8_t code;
         do {
            if (k >= avail) {
               return false;
            }
            code = peek(k++);
            len += code;
         } while (code == 255);
      }
   }
   if (k >= avail) {
      return false;
   }
   const uint8_t low = peek(k++);
   ofs += low;
   if (level == 2 && low == 255 && (ctrl & 31) == 31) {
      if (avail - k < 2) {
         return false;
      }
      ofs = kLevel2NearLimit + ((uint64_t(peek(k)) << 8) | peek(k + 1));
      k += 2;
   }
   ins.literal = false;
   ins.outLen = len + 3;
   ins.dist = ofs + 1;
   ins.codeBytes = k;
   ins.payload = 0;
   return true;
}

// Copies a back reference forward; overlapping references repeat the bytes
// just written, as the format requires.
inline void CopyMatch(uint8_t* op, uint64_t dist, uint64_t len)
{
   const uint8_t* ref = op - dist;
   // memcpy must not see overlapping ranges, so a short distance goes byte by byte: distance 1
   // with length 5 repeats the last byte five times.
   if (dist >= len) {
      std::memcpy(op, ref, len);
   } else {
      for (uint64_t i = 0; i < len; ++i) {
         op[i] = ref[i];
      }
   }
}

// The decode in progress: output [0, op) of buf, then the unread input, which
// is the head [hp, hp + hl) of buf followed by [sp, sp + sl) of the scratch.
struct InPlaceDecode {
   uint8_t* buf;
   uint64_t outLen;
   uint64_t op;
   uint64_t hp;
   uint64_t hl;
   const uint8_t* scr;
   uint64_t sp;
   uint64_t sl;
   unsigned level;

   uint8_t Peek(uint64_t k) const { return k < hl ? buf[hp + k] : scr[sp + (k - hl)]; }

   void Consume(uint64_t n)
   {
      const uint64_t fromHead = std::min(n, hl);
      hp += fromHead;
      hl -= fromHead;
      sp += n - fromHead;
      sl -= n - fromHead;
   }
};

enum class Outcome { kDone, kNeedRoom, kCorrupt };

Outcome RunInPlace(InPlaceDecode& d, uint64_t& missing)
{
   const auto peek = [&d](uint64_t k) { return d.Peek(k); };
   while (d.hl + d.sl > 0) {
      Instruction ins;
      // An instruction yields at least one byte, so op is 0 just for the first one, also when a
      // stopped decode resumes there.
      if (!ParseInstruction(peek, d.hl + d.sl, d.level, d.op == 0, ins)) {
         return Outcome::kCorrupt;
      }
      if (ins.outLen > d.outLen - d.op) {
         return Outcome::kCorrupt;
      }
      if (!ins.literal && ins.dist > d.op) {
         return Outcome::kCorrupt;
      }
      if (d.hl > 0) {
         // The output may not pass the unread part of the head.
         const uint64_t headAfter = d.hp + std::min(ins.codeBytes + ins.payload, d.hl);
         // With op 10, hp 12, 20 head bytes left and a 3-byte match of length 30, the head would
         // start at 15 but the output would reach 40, so 25 bytes are missing.
         if (d.op + ins.outLen > headAfter) {
            missing = d.op + ins.outLen - headAfter;
            return Outcome::kNeedRoom;
         }
      }
      d.Consume(ins.codeBytes);
      if (ins.literal) {
         const uint64_t fromHead = std::min(ins.payload, d.hl);
         std::memmove(d.buf + d.op, d.buf + d.hp, fromHead);
         d.Consume(fromHead);
         const uint64_t fromScratch = ins.payload - fromHead;
         std::memcpy(d.buf + d.op + fromHead, d.scr + d.sp, fromScratch);
         d.Consume(fromScratch);
      } else {
         CopyMatch(d.buf + d.op, ins.dist, ins.outLen);
      }
      d.op += ins.outLen;
   }
   return Outcome::kDone;
}

} // namespace

extern "C" {

bool Ipflzd_DecompressStream(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLimit)
{
   if (inputLength == 0) {
      return false;
   }
   const unsigned level = (input[0] >> 5) + 1;
   if (level > 2) {
      return false;
   }
   uint64_t ip = 0;
   uint64_t op = 0;
   while (ip < inputLength) {
      const auto peek = [input, ip](uint64_t k) { return input[ip + k]; };
      Instruction ins;
      if (!ParseInstruction(peek, inputLength - ip, level, ip == 0, ins)) {
         return false;
      }
      if (ins.outLen > outputLimit - op || (!ins.literal && ins.dist > op)) {
         return false;
      }
      ip += ins.codeBytes;
      if (ins.literal) {
         std::memcpy(output + op, input + ip, ins.payload);
         ip += ins.payload;
      } else {
         CopyMatch(output + op, ins.dist, ins.outLen);
      }
      op += ins.outLen;
   }
   return true;
}

bool Ipflzd_DecompressStreamInPlace(uint8_t* buffer, uint64_t inputLength, uint64_t outputLength, uint8_t* scratch,
                                    uint64_t scratchSize, Ipflzd_State* state)
{
   const uint64_t capacity = std::max(inputLength, outputLength);
   InPlaceDecode d{buffer, outputLength, 0, 0, 0, scratch, 0, 0, 0};

   if (state->missingRoom != 0) {
      const uint64_t used = state->scratchUsed;
      if (scratchSize <= used) {
         return false;
      }
      const uint64_t left = state->inputLeft;
      const uint64_t at = state->inputOffset;
      if ((state->streamLevel != 1 && state->streamLevel != 2) || at > capacity || left > capacity - at ||
          state->outputOffset > outputLength) {
         *state = Ipflzd_State{};
         return false;
      }
      const uint64_t room = scratchSize - used;
      // The kept bytes are the end of the input, so they slide to the end of the larger scratch
      // before the freed front takes head bytes.
      std::memmove(scratch + room, scratch, used);
      if (left <= room) {
         std::memcpy(scratch + (room - left), buffer + at, left);
         d.hp = at + left;
         d.hl = 0;
         d.sp = room - left;
         d.sl = left + used;
      } else {
         // Just the last room bytes of the head fit. With 100 left and room 40, bytes 60 to 99 go
         // to the scratch first, since moving the other 60 up by 40 overwrites them.
         std::memcpy(scratch, buffer + at + (left - room), room);
         std::memmove(buffer + at + room, buffer + at, left - room);
         d.hp = at + room;
         d.hl = left - room;
         d.sp = 0;
         d.sl = scratchSize;
      }
      // Position and level are taken out before the state is cleared; the cleared state marks a
      // later false as final.
      d.op = state->outputOffset;
      d.level = state->streamLevel;
      *state = Ipflzd_State{};
   } else {
      if (inputLength == 0) {
         return false;
      }
      d.level = (buffer[0] >> 5) + 1;
      if (d.level > 2) {
         return false;
      }
      if (scratchSize >= inputLength) {
         std::memcpy(scratch, buffer, inputLength);
         d.sl = inputLength;
      } else {
         // Input 100, output 300 and scratch 40 leave a head of 60: bytes 60 to 99 go to the
         // scratch, then the head moves to 240 to 299. The tail is saved first because the move
         // may overwrite it.
         const uint64_t head = inputLength - scratchSize;
         std::memcpy(scratch, buffer + head, scratchSize);
         d.hp = capacity - head;
         std::memmove(buffer + d.hp, buffer, head);
         d.hl = head;
         d.sl = scratchSize;
      }
   }

   uint64_t missing = 0;
   switch (RunInPlace(d, missing)) {
      case Outcome::kDone:
         // A stream that stops short would leave stale bytes at the end of the
         // update, so only the exact size counts as a success.
         return d.op == outputLength;
      case Outcome::kNeedRoom:
         // The head is read before the scratch, so stopping with head bytes left means the scratch
         // is still wholly unread and its size describes it.
         state->inputOffset = d.hp;
         state->outputOffset = d.op;
         state->inputLeft = d.hl;
         state->scratchUsed = scratchSize;
         state->missingRoom = missing;
         state->streamLevel = uint8_t(d.level);
         return false;
      case Outcome::kCorrupt: break;
   }
   *state = Ipflzd_State{};
   return false;
}

} // extern "C"
