#include "platform/olt/Olt.h"

#include <array>
#include <mutex>

namespace {

std::mutex gInitLock;
bool gInitialized = false;
std::array<int32_t, 11> gSetUp{};

} // namespace

int32_t Olt_Init(int32_t v0, int32_t v1, int32_t v2, int32_t v3, const int32_t tunables[7])
{
   if (tunables == nullptr)
      return -1;
   std::array<int32_t, 11> values{v0, v1, v2, v3};
   for (int i = 0; i < 7; ++i) {
      if (tunables[i] < -1)
         return -1;
      values[4 + i] = tunables[i];
   }
   std::lock_guard<std::mutex> g(gInitLock);
   if (gInitialized)
      return values == gSetUp ? 0 : -1;
   gSetUp = values;
   gInitialized = true;
   return 0;
}

bool Olt_IsInitialized()
{
   std::lock_guard<std::mutex> g(gInitLock);
   return gInitialized;
}

namespace Olt {

FileSpec::~FileSpec() = default;

RawFileSpec::~RawFileSpec() = default;
const char* RawFileSpec::KindName() const { return "rawFile"; }

VirtualDiskSpec::~VirtualDiskSpec() = default;

FlatDiskSpec::~FlatDiskSpec() = default;

KvolFlatDiskSpec::~KvolFlatDiskSpec() = default;
const char* KvolFlatDiskSpec::KindName() const { return "kvolFlat"; }

SparseDiskSpec::~SparseDiskSpec() = default;

KvolSparseDiskSpec::~KvolSparseDiskSpec() = default;
const char* KvolSparseDiskSpec::KindName() const { return "kvolSparse"; }

ZESparseDiskSpec::~ZESparseDiskSpec() = default;
const char* ZESparseDiskSpec::KindName() const { return "zeSparse"; }

NativeChildDiskSpec::~NativeChildDiskSpec() = default;
const char* NativeChildDiskSpec::KindName() const { return "nativeChild"; }

} // namespace Olt
