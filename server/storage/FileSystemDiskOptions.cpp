#include "server/storage/FileSystemDiskOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::FileSystemDiskOptions {

TavFaultPoint stressDelayConsolidation;
TavFaultPoint errorsFakeInvalidHierarchy;
bool useQMirrorCombine = true;

} // namespace TavServer::FileSystemDiskOptions

namespace {

using namespace TavServer::FileSystemDiskOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Fault(&stressDelayConsolidation, "stress.delayConsolidation", "Delays the consolidation process."),
   Fault(&errorsFakeInvalidHierarchy, "errors.fakeInvalidHierarchy", 0, 100, 0, 10,
         "Act as if disk hierarchy is invalid."),
   Runtime(&useQMirrorCombine, "useQMirrorCombine", "bool", "Use Skmover driver for combines."),
};

const bool sRegistered = Register("Disk", kTable);

} // namespace
