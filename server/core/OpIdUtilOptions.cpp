#include "server/core/OpIdUtilOptions.h"

#include <cstdint>
#include "server/config/TavConfigManager.h"

namespace TavServer::OpIdUtilOptions {

unsigned int maxClientOpId = 128u;
unsigned int maxOpIdTailLength = 16u;

} // namespace TavServer::OpIdUtilOptions

namespace TavConfigOpts {
const TavConfigManager::RuntimeAccessor<unsigned int> maxClientOpId{&TavServer::OpIdUtilOptions::maxClientOpId};
const TavConfigManager::RuntimeAccessor<unsigned int> maxOpIdTailLength{&TavServer::OpIdUtilOptions::maxOpIdTailLength};
} // namespace TavConfigOpts

namespace {

using namespace TavServer::OpIdUtilOptions;

const bool sRegistered = [] {
   TavConfigManager* config = TavConfigManager::GetInstance();
   TavConfigManager::RegisterOption(config, &maxClientOpId, "maxClientOpId", "OpIdUtil",
                                    "Maximum length of the client ZULAT OpId.", true, "uint32",
                                    [](const unsigned int& v) -> std::string {
                                       // The shortened id keeps a head, "..." and the tail, so it needs room for all three.
                                       return uint64_t(v) >= uint64_t(maxOpIdTailLength) + 3
                                                 ? std::string()
                                                 : std::string("must be at least maxOpIdTailLength + 3");
                                    });
   TavConfigManager::RegisterOption(config, &maxOpIdTailLength, "maxOpIdTailLength", "OpIdUtil",
                                    "Maximum length to keep for long client OpId.", true, "uint32",
                                    [](const unsigned int& v) -> std::string {
                                       return uint64_t(v) + 3 <= uint64_t(maxClientOpId)
                                                 ? std::string()
                                                 : std::string("must be at most maxClientOpId - 3");
                                    });
   return true;
}();

} // namespace
