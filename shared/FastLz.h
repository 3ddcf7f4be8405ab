// FastLZ block codec, levels 1 and 2, as carried by compressed replicated
// updates (compression type 1).
//
// Block shape: the top three bits of the first byte give the level (0 = level
// 1, 1 = level 2) and the first instruction is always a literal run. Every
// instruction is either a literal run (control byte below 32, control + 1
// bytes follow) or a back reference into the output already produced. Level 1
// reaches 8192 bytes back with lengths up to 264; level 2 adds lengths
// continued in bytes of 255 and a far form reaching 73 726 bytes back.
//
// All functions are reentrant and keep no state between calls; concurrent
// callers need their own scratch areas. Decoders never read outside their
// input nor write outside their output, whatever the input holds.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Size in bytes of the compressor's hash table (65 536).
int tav_fastlz_scratch_size(void);

// Compresses length bytes into output with level 1 when length <= 65 535 and
// level 2 above; returns the number of bytes written (0 for an empty input).
// REQUIRES: output has room for length + length / 20 + 66 bytes; input and
// output do not overlap.
int tav_fastlz_compress(const void* input, int length, void* output);

// As tav_fastlz_compress with an explicit level; a level other than 1 or 2
// returns 0 and writes nothing.
int tav_fastlz_compress_level(int level, const void* input, int length, void* output);

// As tav_fastlz_compress with the hash table in the caller's scratch
// (tav_fastlz_scratch_size() bytes, suitably aligned for pointers), which
// each call reinitialises.
int tav_fastlz_compress_scratch(void* scratch, const void* input, int length, void* output);

// Level 1 for 1, level 2 for every level of 2 or more, 0 (nothing written)
// for levels below 1.
int tav_fastlz_compress_level_scratch(void* scratch, int level, const void* input, int length, void* output);

// Decodes one block into output. Returns the number of bytes written, or 0
// when the block is not a valid level 1 or 2 block, is truncated, refers
// before the start of the output or does not fit in maxout bytes. The caller
// compares the result with the size it expects. Bytes of output past the
// result but within maxout may be overwritten.
int tav_fastlz_decompress(const void* input, int length, void* output, int maxout);

#ifdef __cplusplus
}
#endif
