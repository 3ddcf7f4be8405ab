/*
 * Defines the boot options of the statistics file with their defaults and registers them under
 * "Stats" during static initialisation.
 */
#include "server/mgmt/StatsLogChannelOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::StatsLogChannelOptions {

std::string statsLogDir = "/var/log/korvan";
std::string statsLogName = "tavd";
int statsLogMaxFiles = 5;
long statsLogMaxFileSizeMegs = 10L;

} // namespace TavServer::StatsLogChannelOptions

namespace {

using namespace TavServer::StatsLogChannelOptions;
using namespace TavOptionTable;

// Each row points at its variable, so the type name given must match the variable's type.
const Row kTable[] = {
   Boot(&statsLogDir, "statsLogDir", "std::string", "Directory the stats should be stored in."),
   Boot(&statsLogName, "statsLogName", "std::string", "Base filename used for the stats files."),
   Boot(&statsLogMaxFiles, "statsLogMaxFiles", "int", "Max number of stats files to keep. -1 = infinite."),
   Boot(&statsLogMaxFileSizeMegs, "statsLogMaxFileSizeMegs", "Long", ""),
};

// Must stay below kTable: within one source file, dynamic initialisation follows the order of
// definition.
const bool sRegistered = Register("Stats", kTable);

} // namespace
