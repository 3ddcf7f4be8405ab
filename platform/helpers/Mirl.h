// Mirl: fixed-length bit vectors of the platform's general helper library.
//
// A vector starts with its length in bits; its storage is an array of 64-bit
// little-endian words in which bit i of the vector is bit (i % 8) of byte
// (i / 8). That byte layout is part of the contract: allocation maps are sent
// on the wire straight out of (and received straight into) the storage, so
// both peers must agree on it. Storage bits at or past the length are always 0.
//
// Indexes and lengths past the end of the vector are clipped, never written:
// a run that would cross the end stops at the end.
//
// Thread safety: a vector is not synchronised. Concurrent readers are safe;
// a writer needs exclusive access.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Mirl_Vector {
   uint64_t numBits; // the length in bits; first field by contract
   uint64_t* words;  // ceil(numBits / 64) words, owned by the vector
} Mirl_Vector;

// A new vector of numBits zero bits, or null when memory runs out.
Mirl_Vector* Mirl_Alloc(uint64_t numBits);

// Releases v and its storage. Null is allowed.
void Mirl_Free(Mirl_Vector* v);

uint64_t Mirl_Length(const Mirl_Vector* v);

// The storage and its size in bytes (a multiple of 8, 0 for an empty vector).
void* Mirl_Storage(Mirl_Vector* v);
size_t Mirl_StorageBytes(const Mirl_Vector* v);

// Single bits. REQUIRES: i < numBits.
void Mirl_Set(Mirl_Vector* v, uint64_t i);
void Mirl_Clear(Mirl_Vector* v, uint64_t i);
int Mirl_Test(const Mirl_Vector* v, uint64_t i);

// Sets every bit to 0.
void Mirl_ClearAll(Mirl_Vector* v);

// Sets bits [start, start + len) to value (0 or non-zero), clipped to the length.
void Mirl_SetExtent(Mirl_Vector* v, uint64_t start, uint64_t len, int value);

// Sets bits [start, start + len) to 1, clipped to the length.
void Mirl_SetExtentFast(Mirl_Vector* v, uint64_t start, uint64_t len);

// Finds the first set bit at or after from. Returns 1 and stores its index in
// *pos, or 0 (leaving *pos alone) when there is none.
int Mirl_NextBit64(const Mirl_Vector* v, uint64_t from, uint64_t* pos);

// Finds the next run of bits equal to value (0 or non-zero) at or after pos.
// A run that contains pos is reported from pos. Returns 1 with the run's first
// bit in *start and its length (>= 1) in *len, or 0 (outputs left alone) when
// no such bit lies at or after pos.
int Mirl_NextExtent64(const Mirl_Vector* v, uint64_t pos, int value, uint64_t* start, uint64_t* len);

// ORs src into dst bit for bit from bit 0, over the shorter of the two lengths.
void Mirl_Merge(Mirl_Vector* dst, const Mirl_Vector* src);

// The number of set bits.
uint64_t Mirl_Count(const Mirl_Vector* v);

#ifdef __cplusplus
}
#endif
