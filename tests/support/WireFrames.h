// Builders of request frames for the wire server's unit tests and for the
// end-to-end tests that speak the wire protocol to a started server.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shared/FastLz.h"
#include "shared/TavCompressor.h"
#include "shared/TavWireFormat.h"

namespace WireTest {

inline std::vector<uint8_t> Handshake(uint32_t minor = TavWire::kMinorVersion, uint32_t major = TavWire::kMajorVersion,
                                      uint64_t magic = TavWire::kProtocolMagic)
{
   TavWireHandshakeRequest h{magic, major, (TavWire::kSubVersion << 24) | minor};
   std::vector<uint8_t> out(sizeof(h));
   std::memcpy(out.data(), &h, sizeof(h));
   return out;
}

// A response as read off the stream; Message is the error body's text.
struct Response {
   TavWireHeader header{};
   std::vector<uint8_t> body;
   std::string Message() const
   {
      return body.size() == sizeof(TavWireErrorBody)
                ? std::string(reinterpret_cast<const TavWireErrorBody*>(body.data())->message)
                : "";
   }
};

template <class T>
void Append(std::vector<uint8_t>& out, const T& rec)
{
   const auto* p = reinterpret_cast<const uint8_t*>(&rec);
   out.insert(out.end(), p, p + sizeof(rec));
}

// A record and the bytes after it, in a vector sized for both at once:
// appending the bytes to the record's vector makes GCC at -O3 see a copy
// past its end.
template <class T, class Bytes>
std::vector<uint8_t> RecordAnd(const T& rec, const Bytes& tail)
{
   std::vector<uint8_t> out(sizeof(rec) + tail.size());
   std::memcpy(out.data(), &rec, sizeof(rec));
   std::copy(tail.begin(), tail.end(), out.begin() + sizeof(rec));
   return out;
}

// A whole frame: header (CRC filled when crc) and body pieces.
inline std::vector<uint8_t> Frame(uint32_t command, uint32_t commandId, uint64_t sessionId,
                                  const std::vector<uint8_t>& body, bool crc = true, int crcDelta = 0)
{
   TavWireHeader h{};
   h.length = static_cast<uint32_t>(body.size());
   h.commandId = commandId;
   h.sessionId = sessionId;
   h.code = command;
   if (crc) {
      uint32_t c = TavWire::HeaderCrc(h);
      c = TavWire::ContinueCrc(c, body.data(), body.size());
      h.checksum = c + static_cast<uint32_t>(crcDelta);
   }
   return RecordAnd(h, body);
}

inline std::vector<uint8_t> InitSessionBody(const std::string& group, uint32_t crcFlag = 1)
{
   TavWireInitSessionRequest r{};
   TavWire::FillIdField(r.groupId, sizeof(r.groupId), group);
   r.checksumFlag = crcFlag;
   std::vector<uint8_t> out;
   Append(out, r);
   return out;
}

inline std::vector<uint8_t> ReplicaStartBody(const std::string& label, uint64_t seq,
                                             const std::vector<std::string>& disks)
{
   TavWireReplicaStartRequest r{};
   TavWire::FillIdField(r.instanceLabel, sizeof(r.instanceLabel), label);
   r.instanceSequence = seq;
   r.diskCount = static_cast<uint32_t>(disks.size());
   std::vector<uint8_t> out;
   Append(out, r);
   for (const auto& d : disks) {
      TavWireReplicaStartDisk e{};
      TavWire::FillIdField(e.diskId, sizeof(e.diskId), d);
      Append(out, e);
   }
   return out;
}

// REPLICA_UPDATE: compressed with FastLZ when compress.
inline std::vector<uint8_t> UpdateBody(const std::string& disk, uint64_t offset, const std::vector<uint8_t>& data,
                                       bool compress = false)
{
   TavWireUpdateRequest r{};
   TavWire::FillIdField(r.diskId, sizeof(r.diskId), disk);
   r.offset = offset;
   r.uncompressedLength = static_cast<uint32_t>(data.size());
   r.previousDelta = -1;
   std::vector<uint8_t> payload = data;
   if (compress) {
      payload.resize(data.size() + data.size() / 16 + 64);
      int n = tav_fastlz_compress(data.data(), static_cast<int>(data.size()), payload.data());
      payload.resize(static_cast<size_t>(n));
      r.compressionType = kTavWireCompressionFastLZ;
   }
   r.dataLength = static_cast<uint32_t>(payload.size());
   return RecordAnd(r, payload);
}

struct Extent {
   uint64_t offset;
   std::vector<uint8_t> data;
};
inline std::vector<uint8_t> BatchBody(const std::string& disk, const std::vector<Extent>& extents,
                                      bool compress = false, int countOverride = -1)
{
   auto r = std::make_unique<TavWireBatchUpdateRequest>();
   std::memset(r.get(), 0, sizeof(*r));
   TavWire::FillIdField(r->diskId, sizeof(r->diskId), disk);
   std::vector<uint8_t> data;
   for (size_t i = 0; i < extents.size() && i < TavWire::kMaxBatchExtents; ++i) {
      r->extents[i].offset = extents[i].offset;
      r->extents[i].length = static_cast<uint32_t>(extents[i].data.size());
      data.insert(data.end(), extents[i].data.begin(), extents[i].data.end());
   }
   r->extentCount = countOverride >= 0 ? static_cast<uint32_t>(countOverride) : static_cast<uint32_t>(extents.size());
   r->uncompressedLength = static_cast<uint32_t>(data.size());
   std::vector<uint8_t> payload = data;
   if (compress) {
      payload.resize(data.size() + data.size() / 16 + 64);
      int n = tav_fastlz_compress(data.data(), static_cast<int>(data.size()), payload.data());
      payload.resize(static_cast<size_t>(n));
      r->compressionType = kTavWireCompressionFastLZ;
   }
   r->dataLength = static_cast<uint32_t>(payload.size());
   return RecordAnd(*r, payload);
}

inline std::vector<uint8_t> SnapshotBody(const std::string& disk)
{
   TavWireReplicaSnapshotRequest r{};
   TavWire::FillIdField(r.diskId, sizeof(r.diskId), disk);
   std::vector<uint8_t> out;
   Append(out, r);
   return out;
}

inline std::vector<uint8_t> ChecksumBody(const std::string& disk, uint64_t offset, uint32_t chunkSize,
                                         uint32_t numChunks, uint32_t digestType = 1)
{
   TavWireChecksumRequest r{};
   TavWire::FillIdField(r.diskId, sizeof(r.diskId), disk);
   r.offset = offset;
   r.chunkSize = chunkSize;
   r.numChunks = numChunks;
   r.digestType = digestType;
   std::vector<uint8_t> out;
   Append(out, r);
   return out;
}

inline std::vector<uint8_t> GetAllocatedBody(const std::string& disk, uint64_t offset, uint32_t chunkSize,
                                             uint32_t numChunks)
{
   TavWireGetAllocatedRequest r{};
   TavWire::FillIdField(r.diskId, sizeof(r.diskId), disk);
   r.offset = offset;
   r.chunkSize = chunkSize;
   r.numChunks = numChunks;
   std::vector<uint8_t> out;
   Append(out, r);
   return out;
}

// One whole file of an instance in a single record, uncompressed (fileType 0
// is the machine's qcf configuration file).
inline std::vector<uint8_t> TransferFileBody(uint32_t instanceSequence, const std::string& name,
                                             const std::string& text, uint32_t fileType = 0)
{
   TavWireTransferFileRequest r{};
   r.instanceSequence = instanceSequence;
   r.fileType = fileType;
   r.endOfFile = 1;
   r.dataLength = static_cast<uint32_t>(text.size());
   r.uncompressedLength = r.dataLength;
   TavWire::FillIdField(r.fileName, sizeof(r.fileName), name);
   return RecordAnd(r, text);
}

// Bytes that compress well but are not all alike.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; ++i) {
      v[i] = static_cast<uint8_t>((i / 64) * 7 + seed);
   }
   return v;
}

} // namespace WireTest
