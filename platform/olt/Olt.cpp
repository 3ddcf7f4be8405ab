#include "platform/olt/Olt.h"

namespace Olt {

VirtualDiskSpec::~VirtualDiskSpec() = default;

FlatDiskSpec::~FlatDiskSpec() = default;
const char* FlatDiskSpec::KindName() const { return "flat"; }

SparseDiskSpec::~SparseDiskSpec() = default;
const char* SparseDiskSpec::KindName() const { return "sparse"; }

NativeChildDiskSpec::~NativeChildDiskSpec() = default;
const char* NativeChildDiskSpec::KindName() const { return "nativeChild"; }

ZESparseDiskSpec::~ZESparseDiskSpec() = default;
const char* ZESparseDiskSpec::KindName() const { return "zeSparse"; }

} // namespace Olt
