#include "server/storage/QbfsClientOptions.h"

#include "server/config/TavConfigManager.h"

namespace TavServer::QbfsClientOptions {

unsigned int qbfsTimeoutMs = 1800000u;

} // namespace TavServer::QbfsClientOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<unsigned int> qbfsTimeoutMs{&TavServer::QbfsClientOptions::qbfsTimeoutMs};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::QbfsClientOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &qbfsTimeoutMs, "qbfsTimeoutMs", "QBFS",
                                    "Timeout in milliseconds for an QBFS client socket", true, "uint32");
   return true;
}();

} // namespace
