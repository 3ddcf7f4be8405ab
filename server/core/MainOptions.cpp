#include "server/core/MainOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::MainOptions {

unsigned int ioServicePoolThreadCount = 4u;
unsigned int numLocalUncompressInParallel = 8u;
bool useInternalFastLZ = true;

} // namespace TavServer::MainOptions

namespace {

using namespace TavServer::MainOptions;
using namespace TavOptionTable;

const Row kTavTransport[] = {
   Boot(&ioServicePoolThreadCount, "ioServicePoolThreadCount", "unsigned",
        "Number of threads to use in the Transport IO Service Pool.", &NonZero<unsigned int>),
};

const Row kCompression[] = {
   Boot(&numLocalUncompressInParallel, "numLocalUncompressInParallel", "unsigned",
        "Number of threads to use for local (de)compression.", &NonZero<unsigned int>),
   Boot(&useInternalFastLZ, "useInternalFastLZ", "bool", "Use internal fastlz library for decompression."),
};

const bool sTavTransport = Register("TavTransport", kTavTransport);
const bool sCompression = Register("Compression", kCompression);

} // namespace
