/*
 * Holds the two length limits for operation ids and registers them as runtime options. Each
 * validator checks a new value against the other option's current one, so that the limit keeps
 * room for the tail and "...".
 */
#include "server/core/OpIdUtilOptions.h"

#include <cstdint>
#include "server/config/TavOptionTable.h"

namespace TavServer::OpIdUtilOptions {

unsigned int maxClientOpId = 128u;
unsigned int maxOpIdTailLength = 16u;

} // namespace TavServer::OpIdUtilOptions

namespace {

using namespace TavServer::OpIdUtilOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Runtime(&maxClientOpId, "maxClientOpId", "uint32", "Maximum length of the client ZULAT OpId.",
           [](const unsigned int& v) -> std::string {
              // The shortened id keeps a head, "..." and the tail, so it needs room for all three.
              return uint64_t(v) >= uint64_t(maxOpIdTailLength) + 3
                        ? std::string()
                        : std::string("must be at least maxOpIdTailLength + 3");
           }),
   Runtime(&maxOpIdTailLength, "maxOpIdTailLength", "uint32", "Maximum length to keep for long client OpId.",
           [](const unsigned int& v) -> std::string {
              // Adding in 64 bits avoids wrapping at either end of the range. With a limit of 128
              // the tail may be at most 125.
              return uint64_t(v) + 3 <= uint64_t(maxClientOpId) ? std::string()
                                                                : std::string("must be at most maxClientOpId - 3");
           }),
};

const bool sRegistered = Register("OpIdUtil", kTable);

} // namespace
