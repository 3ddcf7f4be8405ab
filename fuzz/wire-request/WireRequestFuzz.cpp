// Fuzz target: request framing and validation of the wire server.
//
// Input: one byte of peer state (session, login, CRC, digest extension),
// then a byte stream as a client would send it after the handshake. The
// stream is cut into requests exactly as the connection reads it; every
// request that validates is checked against what the handlers rely on, and
// its payload and batch extents are walked the way the update path walks
// them, so that a read past a buffer shows under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/kernix/Logger.h"
#include "server/wire/TavWireRequest.h"
#include "shared/TavLogger.h"

namespace {

void Check(bool ok)
{
   if (!ok) {
      std::abort();
   }
}

volatile uint8_t gSink;

void WalkPayload(TavServer::TavWireRequest& req)
{
   Check(req.PayloadSize() <= req.IoSize());
   const uint8_t* p = req.Payload();
   uint8_t x = 0;
   for (uint32_t i = 0; i < req.IoSize(); i += 509) {
      x ^= p[i];
   }
   if (req.Command() == TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE) {
      const auto* rec = reinterpret_cast<const TavWireBatchUpdateRequest*>(req.CommandHeader());
      if (rec->extentCount >= 1 && rec->extentCount <= TavWire::kMaxBatchExtents) {
         uint64_t pos = 0;
         for (uint32_t i = 0; i < rec->extentCount; ++i) {
            const uint32_t len = rec->extents[i].length;
            Check(pos + len <= req.IoSize());
            if (len != 0) {
               x ^= p[pos] ^ p[pos + len - 1];
            }
            pos += len;
         }
         Check(pos == req.IoSize());
      }
   }
   gSink = x;
}

} // namespace

// Bad input is what this target feeds by the million: the per-request
// warnings it earns would fill the disk, so only errors are logged.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   Kernix::Service::Logger::sDefaultLogger->SetLevel(Kernix::Service::Logger::LEVEL_FATAL);
   TavLogger::MiscLog()->SetLevel(Kernix::Service::Logger::LEVEL_FATAL);
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   TavServer::TavWireRequest::PeerState peer;
   peer.hasSession = data[0] & 1;
   peer.loggedIn = data[0] & 2;
   peer.crcOn = data[0] & 4;
   peer.digestExtension = data[0] & 8;
   size_t pos = 1;
   TavServer::TavWireRequest req;
   for (int n = 0; n < 64; ++n) {
      req.Reset();
      bool stopped = false;
      while (req.GetStage() != TavServer::TavWireRequest::Stage::Complete) {
         const size_t len = req.NextReadLength();
         if (len > size - pos) {
            return 0; // the peer went quiet
         }
         if (len != 0) {
            std::memcpy(req.NextReadBuffer(), data + pos, len);
         }
         pos += len;
         if (req.Advance(peer).IsError()) {
            stopped = true;
            break;
         }
      }
      if (stopped || req.Validate(peer).IsError()) {
         return 0; // the connection stops
      }
      if (!req.CrcMismatch() && req.IsSplit()) {
         WalkPayload(req);
      }
      if (req.Command() == TAV_WIRE_PROTOCOL_INIT_SESSION) {
         peer.hasSession = true;
      }
   }
   return 0;
}
