#include "server/core/MainOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::MainOptions {

unsigned int ioServicePoolThreadCount = 4u;
unsigned int numLocalUncompressInParallel = 8u;
bool useInternalFastLZ = true;

} // namespace TavServer::MainOptions

namespace {

using namespace TavServer::MainOptions;

template <typename T>
std::string NonZero(const T& v)
{
   return v != 0 ? std::string() : std::string("must not be 0");
}

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &ioServicePoolThreadCount, "ioServicePoolThreadCount", "TavTransport",
                                    "Number of threads to use in the Transport IO Service Pool.", false, "unsigned");
   TavConfigManager::RegisterOption(config, &numLocalUncompressInParallel, "numLocalUncompressInParallel",
                                    "Compression", "Number of threads to use for local (de)compression.", false,
                                    "unsigned", &NonZero<unsigned int>);
   TavConfigManager::RegisterOption(config, &useInternalFastLZ, "useInternalFastLZ", "Compression",
                                    "Use internal fastlz library for decompression.", false, "bool");
   return true;
}();

} // namespace
