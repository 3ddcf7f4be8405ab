/*
 * Defines the fault points and boot options of image handling and enters them together in the
 * option table. A row ties a configuration name to the address of its variable, so the table and
 * the code that reads the setting share one object. The call to Register sits in the initializer
 * of a constant, so no function here has to be called for it.
 */
#include "server/image/ImageMgmtOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::ImageMgmtOptions {

TavFaultPoint errorsImageCompletion;
TavFaultPoint crashAfterCreateChildForImage;
TavFaultPoint crashAfterRevertChildForImage;
TavFaultPoint crashDuringDeleteImage;
TavFaultPoint crashDuringTestImageDelete;
TavFaultPoint crashAfterCreateManagedDiskForImage;
TavFaultPoint crashAfterCreateChildOnManagedDisk;
TavFaultPoint crashDuringIndependentImagePrepare;
unsigned int maxConfigFileSize = 262144u;
int numQcfSnapshotsInParallel = 16;

} // namespace TavServer::ImageMgmtOptions

namespace {

using namespace TavServer::ImageMgmtOptions;
using namespace TavOptionTable;

// A Boot row gives the type of its variable as text, so the two must change together: "uint32"
// goes with the unsigned int, "int" with the int.
const Row kTable[] = {
   Fault(&errorsImageCompletion, "errors.imageCompletion", 0, 100, 0, 10, "Fail db.CompleteImage for CreateImage."),
   Fault(&crashAfterCreateChildForImage, "crash.afterCreateChildForImage",
         "Crash after CreateChildDisk during creation of failover image"),
   Fault(&crashAfterRevertChildForImage, "crash.afterRevertChildForImage",
         "Crash after RevertChildDisk during creation of failover image"),
   Fault(&crashDuringDeleteImage, "crash.duringDeleteImage",
         "Crash after RevertChildDisk during deletion of failover image"),
   Fault(&crashDuringTestImageDelete, "crash.duringTestImageDelete",
         "Crash after scheduling the removal of a test image's disks, before its row is removed"),
   Fault(&crashAfterCreateManagedDiskForImage, "crash.afterCreateManagedDiskForImage",
         "Crash after ImportUnmanagedSnapshot during testbubble creation"),
   Fault(&crashAfterCreateChildOnManagedDisk, "crash.afterCreateChildOnManagedDisk",
         "Crash after CreateChildDisk on a managed disk during testbubble creation"),
   Fault(&crashDuringIndependentImagePrepare, "crash.duringIndependentImagePrepare",
         "Crash during preparing of an independent image."),
   Boot(&maxConfigFileSize, "maxConfigFileSize", "uint32", ""),
   Boot(&numQcfSnapshotsInParallel, "numQcfSnapshotsInParallel", "int", ""),
};

// Must stay below kTable: within one file, objects that need run-time initialization are set up in
// the order they stand.
const bool sRegistered = Register("Image Management", kTable);

} // namespace
