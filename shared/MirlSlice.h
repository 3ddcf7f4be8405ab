// Cutting one window out of a platform bit vector.
//
// The full-synchronisation region copy takes the part of a disk-wide bitmap
// (allocated blocks, blocks whose checksums differ) that belongs to one
// region, with the region's first block at bit 0.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/helpers/Mirl.h"

namespace TavShared {

struct MirlFree {
   void operator()(Mirl_Vector* v) const { Mirl_Free(v); }
};
// A bit vector owned through the library's free function.
using MirlVectorPtr = std::unique_ptr<Mirl_Vector, MirlFree>;

// Replaces the content of dst with bits [start, start + count) of src, so
// that bit 0 of dst is bit `start` of src. Bits of the window past the end of
// src read as clear; a count of 0 leaves dst all clear.
// REQUIRES: src and dst exist and dst holds at least count bits.
void Mirl_Slice(const MirlVectorPtr& src, uint64_t start, uint64_t count, MirlVectorPtr& dst);

} // namespace TavShared
