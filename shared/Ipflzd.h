// Stream decoders of FastLZ blocks (see shared/FastLz.h for the format),
// among them the in-place decoder that turns a compressed update into its
// plain bytes inside the buffer that received it.
//
// The in-place decoder writes output from offset 0 upward while the unread
// input is kept ahead of it: the tail of the input sits in a small side
// buffer (the scratch) and the head is moved to the end of the buffer. When
// an instruction's output would overtake the unread head, the call stops,
// records how much room it lacked and returns false; the caller grows the
// scratch (keeping its content) and calls again with the same state. A
// stopped call has written nothing of the instruction it stopped at.
//
// All functions are reentrant; concurrent decodes need their own scratch and
// state. No decoder reads outside its input or writes outside its output.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kept between calls of one in-place decode. The caller zero-fills it before
// the first call and does not touch it afterwards.
typedef struct Ipflzd_State {
   uint64_t inputOffset;  // offset in the buffer of the next unread instruction
   uint64_t outputOffset; // offset where the next output byte goes
   uint64_t inputLeft;    // unread input bytes still held in the buffer
   uint64_t scratchUsed;  // scratch size of the call that stopped
   uint64_t missingRoom;  // scratch bytes that call lacked; 0 when none stopped
   uint8_t streamLevel;   // 0 until the block's level is known, then 1 or 2
} Ipflzd_State;

// Checks and decodes a whole block into output, writing at most outputLimit
// bytes. True when the input is used up exactly at an instruction boundary;
// false for a foreign level, a truncated instruction, a reference before the
// start of the output or output beyond the limit. The output size is not
// reported.
bool Ipflzd_DecompressStream(const uint8_t* input, uint64_t inputLength, uint8_t* output, uint64_t outputLimit);

// Decodes the block held in the first inputLength bytes of buffer into the
// first outputLength bytes of the same buffer.
// Returns true only when the input is used up exactly and exactly
// outputLength bytes came out. Returns false with state->missingRoom > 0 when
// the scratch is too small: grow it, keep its first state->scratchUsed bytes,
// and call again with the same state. Returns false with state->missingRoom
// == 0 for corrupt or truncated input, or input that decodes to another size;
// the buffer's content is then undefined.
// A resumed call with a scratch no larger than state->scratchUsed returns
// false and leaves the state as it was.
// REQUIRES: buffer holds max(inputLength, outputLength) bytes; scratch holds
// scratchSize bytes and does not overlap buffer.
bool Ipflzd_DecompressStreamInPlace(uint8_t* buffer, uint64_t inputLength, uint64_t outputLength, uint8_t* scratch,
                                    uint64_t scratchSize, Ipflzd_State* state);

#ifdef __cplusplus
}
#endif
