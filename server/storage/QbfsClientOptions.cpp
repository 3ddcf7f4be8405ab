#include "server/storage/QbfsClientOptions.h"

#include "server/config/TavOptionTable.h"

namespace TavServer::QbfsClientOptions {

unsigned int qbfsTimeoutMs = 1800000u;

} // namespace TavServer::QbfsClientOptions

namespace {

using namespace TavServer::QbfsClientOptions;
using namespace TavOptionTable;

const Row kTable[] = {
   Runtime(&qbfsTimeoutMs, "qbfsTimeoutMs", "uint32", "Timeout in milliseconds for an QBFS client socket"),
};

const bool sRegistered = Register("QBFS", kTable);

} // namespace
