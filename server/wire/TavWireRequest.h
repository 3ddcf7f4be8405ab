// TavWireRequest: one wire request while it is read, validated and handled.
//
// The framing is a plain state machine with no IO of its own: the connection
// asks NextRead() where the next bytes go, reads exactly that many, and
// calls Advance(). The same object is driven by the fuzz target and the unit
// tests over byte strings, so every rule that protects the server from a
// hostile peer lives here and nowhere else.
//
// Guarantees a handler may rely on once Validate() succeeded:
//  - the command has a request record (its row in TavWire::FormatOf) and
//    the body satisfies the row's length rule;
//  - for a split command the payload buffer holds IoSize() bytes, of which
//    the first PayloadSize() came from the wire, PayloadSize() <= IoSize(),
//    an uncompressed payload has PayloadSize() == IoSize(), and the extents
//    of a batch (when their count is 1..512) add up to IoSize();
//  - CrcMismatch() says the frame CRC did not match; such a request is to be
//    answered with result 9 and nothing else.
//
// Threads: a request is used by one thread at a time (the reading thread
// until Validate, then its handler). Not copyable: it owns its buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/TavError.h"
#include "shared/TavCompressor.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

class TavWireRequest {
public:
   // What the connection knows about its peer when it validates a request.
   struct PeerState {
      bool hasSession = false;
      bool loggedIn = false;
      bool crcOn = true;
      bool digestExtension = false; // feature 17 of the client's minor
   };

   enum class Stage { Header, CommandHeader, Extension, Payload, Complete };

   // Gives an attached payload buffer back to where it came from.
   using PayloadRelease = std::function<void(uint8_t* buffer)>;

   TavWireRequest() { Reset(); }
   ~TavWireRequest() { ReleasePayload(); }
   TavWireRequest(const TavWireRequest&) = delete;
   TavWireRequest& operator=(const TavWireRequest&) = delete;

   // Back to the state of a fresh request (buffers keep their capacity; an
   // attached payload buffer is released).
   void Reset();

   // A split command whose command header is in and whose payload has no
   // buffer yet: the reader may attach one of IoSize() bytes (from the IO
   // memory budget) before the payload is read. Without one the request
   // uses a buffer of its own.
   bool WantsPayloadBuffer() const;
   // REQUIRES: WantsPayloadBuffer(); buffer holds IoSize() bytes. release
   // runs once, when the request is reset, destroyed or ReleasePayload is
   // called.
   void AttachPayload(uint8_t* buffer, PayloadRelease release);
   // Gives an attached buffer back now (its data is no longer needed).
   void ReleasePayload();

   // Where the next read goes and how long it is; zero length at Complete.
   uint8_t* NextReadBuffer();
   size_t NextReadLength() const;
   Stage GetStage() const { return _stage; }

   // Call after NextReadLength() bytes were stored at NextReadBuffer().
   // An error means the connection must stop without a response.
   TavError Advance(const PeerState& peer);

   // Once Complete: CRC check, length rules and the payload invariants
   // above. An error means the connection must stop without a response.
   TavError Validate(const PeerState& peer);

   const TavWireHeader& Header() const { return _header; }
   uint32_t Command() const { return _header.code; }
   const uint8_t* CommandHeader() const { return _cmd.data(); }
   uint32_t CommandHeaderLength() const { return static_cast<uint32_t>(_cmdLength); }
   uint8_t* Payload();
   uint32_t PayloadSize() const { return _payloadSize; }
   uint32_t IoSize() const { return _ioSize; }
   uint32_t ExtensionSize() const { return _extensionSize; }
   bool IsSplit() const { return _split; }
   bool CrcMismatch() const { return _crcMismatch; }
   uint32_t ReceivedCrc() const { return _receivedCrc; }
   uint32_t ComputedCrc() const { return _computedCrc; }
   // The body bytes read (header excluded), for statistics.
   uint64_t BodyLength() const { return _header.length; }
   // The compression type of a split command's payload (0 otherwise).
   uint32_t CompressionType() const;
   // Processing began (monotonic clock); the slow-request warning measures
   // from here.
   void MarkStarted()
   {
      _started = true;
      _startTime = std::chrono::steady_clock::now();
   }
   bool Started() const { return _started; }
   std::chrono::steady_clock::time_point StartTime() const { return _startTime; }
   // Set once the payload was decompressed in its buffer.
   bool Decompressed() const { return _decompressed; }
   void SetDecompressed() { _decompressed = true; }

private:
   TavError ProcessHeader(const PeerState& peer);
   TavError ProcessCommandHeader(const PeerState& peer);
   TavError CheckSessionRule(const PeerState& peer) const;
   TavError CheckPayloadInvariants() const;

   Stage _stage = Stage::Header;
   uint8_t _headerBytes[TavWire::kHeaderSize];
   TavWireHeader _header{};
   std::vector<uint8_t> _cmd;     // command header (+ extension) or the whole body
   size_t _cmdLength = 0;         // bytes of _cmd in use
   size_t _cmdHeaderSize = 0;     // fixed command-header size of a split command
   std::vector<uint8_t> _payload; // IoSize() bytes, when no buffer is attached
   uint8_t* _attached = nullptr;
   PayloadRelease _release;
   bool _bufferReady = false; // _attached or _payload holds IoSize() bytes
   bool _decompressed = false;
   bool _started = false;
   std::chrono::steady_clock::time_point _startTime{};
   uint32_t _payloadSize = 0;
   uint32_t _ioSize = 0;
   uint32_t _extensionSize = 0;
   bool _split = false;
   bool _crcMismatch = false;
   uint32_t _receivedCrc = 0;
   uint32_t _computedCrc = 0;
};

} // namespace TavServer
