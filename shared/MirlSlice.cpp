#include "shared/MirlSlice.h"

namespace TavShared {

void Mirl_Slice(const MirlVectorPtr& src, uint64_t start, uint64_t count, MirlVectorPtr& dst)
{
   Mirl_ClearAll(dst.get());
   const uint64_t srcBits = src->numBits;
   if (count == 0 || start >= srcBits) {
      return;
   }
   const uint64_t end = count > UINT64_MAX - start ? UINT64_MAX : start + count;
   uint64_t cursor = start;
   while (cursor < end && cursor < srcBits) {
      uint64_t runStart = 0;
      uint64_t runLen = 0;
      if (!Mirl_NextExtent64(src.get(), cursor, 1, &runStart, &runLen) || runStart >= end) {
         return;
      }
      const uint64_t runEnd = runLen > end - runStart ? end : runStart + runLen;
      Mirl_SetExtentFast(dst.get(), runStart - start, runEnd - runStart);
      cursor = runEnd;
   }
}

} // namespace TavShared
