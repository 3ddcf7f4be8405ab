// Test double: an in-memory client stream connected to scripted replication
// servers that speak the wire format (handshake, framed requests, CRC-checked
// responses) and keep disks in memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/TavWireFormat.h"
#include "shared/TavWireProtocolClientStream.h"

struct WireRequest {
   TavWireHeader header{};
   std::vector<uint8_t> body;
   bool crcOk = false;
   uint32_t code() const { return header.code; }
};

struct WireReply {
   uint32_t result = 0;
   std::vector<uint8_t> body;
   std::string message; // error text when result != 0
   bool noReply = false;
   bool badCrc = false;
   int64_t sessionId = -1; // -1: the server's
};

class FakeWireServer {
public:
   struct ServerDisk {
      std::string id;
      uint64_t generation = 0;
      uint64_t size = 0;
   };

   uint32_t versionWord = TavWire::kVersionWord;
   uint32_t handshakeResult = 0;
   uint64_t sessionId = 77;
   bool refuseConnect = false;
   bool failHandshakeRead = false;
   std::vector<ServerDisk> serverDisks;
   std::optional<std::vector<uint8_t>> brokerReply;                    // FIND_SERVER answer; absent: result 14
   std::map<uint32_t, uint32_t> failCommand;                           // code -> result sent instead of success
   std::function<std::optional<WireReply>(const WireRequest&)> script; // first say
   bool holdReplies = false;
   std::atomic<int> compressedUpdates{0};

   // Disk contents written by updates; reads past the end are zeros.
   std::map<std::string, std::vector<uint8_t>> content;

   std::vector<WireRequest> Requests();
   std::vector<uint32_t> Codes();
   size_t Count(uint32_t code);
   // Sends held replies, in reverse order when asked.
   void ReleaseHeld(bool reverse);
   size_t HeldCount();
   // Waits until `n` requests have arrived (bounded by a generous deadline).
   bool WaitForRequests(size_t n);

   // Fed by the stream; returns reply bytes.
   std::vector<uint8_t> OnBytes(const uint8_t* data, size_t len, bool& closed);
   void Reset();
   std::string lastCertificate;
   std::vector<uint8_t> handshakeBytes;

   std::function<void(std::vector<uint8_t>)> deliver; // set by the stream

private:
   WireReply Handle(const WireRequest& req);
   std::vector<uint8_t> Frame(const WireRequest& req, const WireReply& rep);

   std::mutex _lock;
   std::condition_variable _cv;
   std::vector<uint8_t> _in;
   bool _handshaken = false;
   std::vector<WireRequest> _requests;
   std::vector<std::vector<uint8_t>> _held;
};

class MemoryStream : public TavWireProtocolClientStream {
public:
   explicit MemoryStream(std::map<uint16_t, FakeWireServer*> servers, std::string groupId = "group-1");

   void AsyncConnect(const TavWireTCPEndpoint& server, std::string_view certificate, Callback cb) override;
   void AsyncWrite(const BufferList& buffers, IoCallback cb) override;
   void AsyncReadAhead(IoCallback cb) override;
   uint64_t GetCachedBytes() override;
   TavError ReadCache(void* dst, size_t len) override;
   void AsyncRead(void* dst, size_t len, IoCallback cb) override;
   void AsyncShutdownAndClose(Callback cb) override;
   void Cancel() override;
   void Cleanup() override {}
   uint64_t ResetCounter(StatCounter counter) override;
   std::string GetGroupId() override { return _groupId; }

   bool failNextWrite = false;
   std::vector<uint16_t> connectedPorts;

private:
   void Deliver(std::vector<uint8_t> bytes);
   void ServeLocked();

   std::mutex _lock;
   std::map<uint16_t, FakeWireServer*> _servers;
   FakeWireServer* _server = nullptr;
   std::string _groupId;
   std::deque<uint8_t> _cache;
   std::deque<uint8_t> _incoming;
   IoCallback _pendingReadAhead;
   void* _readDst = nullptr;
   size_t _readLen = 0;
   IoCallback _pendingRead;
   uint64_t _written = 0;
   uint64_t _read = 0;
   std::atomic<uint64_t> _generation{0};
};

// Little helpers to build records.
template <class T>
std::vector<uint8_t> Bytes(const T& v)
{
   const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
   return std::vector<uint8_t>(p, p + sizeof(T));
}
