#include "server/storage/TargetDiskOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::TargetDiskOptions {

unsigned int diskQueueMaxSize = 512u;

} // namespace TavServer::TargetDiskOptions

namespace {

using namespace TavServer::TargetDiskOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Boot(&diskQueueMaxSize, "diskQueueMaxSize", "unsigned", "Maximum disk queue size."),
};

const bool sRegistered = Register("Disk Queue", kTable);

} // namespace
