#include "shared/TavWireFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/helpers/Sovo32.h"

namespace {

const char* const kCommandNames[] = {
   "HANDSHAKE",
   "INIT_SESSION",
   "GET_SERVER_STATE",
   "REPLICA_START",
   "REPLICA_UPDATE",
   "REPLICA_SNAPSHOT",
   "REPLICA_CHECKSUM",
   "TRANSFER_FILE",
   "FULL_SYNC_START",
   "UPDATE_GENERATION",
   "FULL_SYNC_COMPLETE",
   "REPLICA_GET_ALLOCATED",
   "TRANSFER_FILE_WITH_CHECKSUM",
   "TUNNEL_HANDSHAKE",
   "EXTEND_DISK",
   "REPLICA_UNMAP",
   "FIND_SERVER",
   "TUNNEL_EX",
   "LOGIN",
   "REMOTE_TUNNEL",
   "THROUGHPUT_TEST",
   "REPLICA_BATCH_UPDATE",
};

const char* const kResultTexts[] = {
   "Success",
   "Failed",
   "Protocol magic number mismatch",
   "Protocol major version mismatch",
   "Protocol minor version mismatch",
   "Instance was aborted.",
   "Disk needs full sync.",
   "The set of disks on the server doesn't match up.",
   "The replication group was removed on the server side.",
   "The checksum for the request was invalid.",
   "The checksum for the response was invalid.",
   "A newer client for this group is connected to the server.",
   "The file being sent already exists and is identical.",
   "Disk has invalid size for the operation.",
   "A brokering request was sent to an endpoint that is only configured to be a server.",
   "A server request was sent to an endpoint that is only configured to be a broker.",
   "Login is not supported by the server.",
   "The requested authorization type is not supported for login.",
   "Login denied.",
   "Login requested when already logged in.",
   "Remote tunnel destination not found.",
   "Remote tunnel destination not available.",
   "Throughput test target not found.",
   "Throughput test target not available",
};

// Minimum minor version of features 1..23.
const uint32_t kFeatureMinor[] = {0,  4,  5,  5,  6,  7,  8,  8,  9,  10, 11, 12,
                                  13, 14, 15, 16, 21, 19, 21, 21, 23, 23, 24, 24};

template <class T>
T ReadAt(const uint8_t* body, size_t offset)
{
   T v;
   std::memcpy(&v, body + offset, sizeof(T));
   return v;
}

} // namespace

const char* TavWireCommandName(uint32_t command)
{
   return command <= TAV_WIRE_PROTOCOL_MAX_COMMAND ? kCommandNames[command] : "UNKNOWN";
}

const char* TavWireResultText(uint32_t result)
{
   return result < sizeof(kResultTexts) / sizeof(kResultTexts[0]) ? kResultTexts[result] : nullptr;
}

const char* TavWireCompressionName(uint32_t type)
{
   switch (type) {
      case kTavWireCompressionNone: return "None";
      case kTavWireCompressionFastLZ: return "FastLZ";
      default: return "unknown";
   }
}

const char* TavWireSecurityTypeName(uint32_t type)
{
   switch (type) {
      case TAV_WIRE_SECURITY_PLAINTEXT: return "Plaintext";
      case TAV_WIRE_SECURITY_JWT: return "JSON Web Token";
      default: return "unknown";
   }
}

const char* TavWireFileTypeName(uint32_t type)
{
   static const char* const names[] = {"qcf", "qcfx", "nvram", "opaque"};
   return type < 4 ? names[type] : "unknown";
}

const char* TavWireQuiesceTypeName(uint32_t type)
{
   static const char* const names[] = {"none", "uncommitted", "application", "filesystem"};
   return type < 4 ? names[type] : "invalid";
}

const char* TavWireDigestTypeName(uint32_t type)
{
   static const char* const names[] = {"NONE", "MD5", "SHA512"};
   return type < 3 ? names[type] : "UNKNOWN";
}

bool TavWireFeatureAvailable(uint32_t feature, uint32_t minor)
{
   if (feature < 1 || feature > 23) {
      return false;
   }
   return minor >= kFeatureMinor[feature];
}

namespace TavWire {

uint32_t SplitHeaderSize(uint32_t command)
{
   switch (command) {
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE: return sizeof(TavWireUpdateRequest);
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE: return kTransferFileHeaderSize;
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM: return sizeof(TavWireTransferFileWithChecksumRequest);
      case TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE: return sizeof(TavWireBatchUpdateRequest);
      default: return 0;
   }
}

bool RequestLengthValid(uint32_t command, const uint8_t* body, uint32_t length, bool digestExtension,
                        uint64_t& expected)
{
   // Every product below is taken in 64 bits: a count from the peer must not
   // wrap into a length that happens to match.
   auto atLeast = [&](uint64_t min) {
      expected = min;
      return length >= min;
   };
   auto exactPlus = [&](uint64_t fixed, uint64_t variable) {
      expected = fixed;
      if (length < fixed) {
         return false;
      }
      expected = fixed + variable;
      return length == expected;
   };
   switch (command) {
      case TAV_WIRE_PROTOCOL_INIT_SESSION: return atLeast(sizeof(TavWireInitSessionRequest));
      case TAV_WIRE_PROTOCOL_GET_SERVER_STATE:
         return exactPlus(36, length >= 36 ? uint64_t{ReadAt<uint32_t>(body, 0)} * kIdSize : 0);
      case TAV_WIRE_PROTOCOL_REPLICA_START:
         return exactPlus(112,
                          length >= 112 ? uint64_t{ReadAt<uint32_t>(body, 76)} * sizeof(TavWireReplicaStartDisk) : 0);
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE: return exactPlus(108, length >= 108 ? ReadAt<uint32_t>(body, 72) : 0);
      case TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT: return atLeast(100);
      case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM: return atLeast(112);
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE:
         return exactPlus(kTransferFileHeaderSize, length >= kTransferFileHeaderSize ? ReadAt<uint32_t>(body, 24) : 0);
      case TAV_WIRE_PROTOCOL_FULL_SYNC_START: return atLeast(96);
      case TAV_WIRE_PROTOCOL_UPDATE_GENERATION: return atLeast(40);
      case TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE: return atLeast(112);
      case TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED: return atLeast(120);
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM: {
         if (!digestExtension) {
            return exactPlus(344, length >= 344 ? ReadAt<uint32_t>(body, 24) : 0);
         }
         if (length < 344) {
            expected = 344;
            return false;
         }
         uint64_t ext = ReadAt<uint16_t>(body, 296);
         uint64_t data = ReadAt<uint32_t>(body, 24);
         expected = 344 + ext + data;
         if (length != expected || ext % 8 != 0) {
            return false;
         }
         bool eof = ReadAt<uint32_t>(body, 12) != 0;
         return eof || ReadAt<uint32_t>(body, 288) % 8 == 0;
      }
      case TAV_WIRE_PROTOCOL_EXTEND_DISK:
         return exactPlus(36, length >= 36 ? uint64_t{ReadAt<uint32_t>(body, 0)} * sizeof(TavWireExtendDiskEntry) : 0);
      case TAV_WIRE_PROTOCOL_REPLICA_UNMAP: return atLeast(112);
      case TAV_WIRE_PROTOCOL_FIND_SERVER: expected = 96; return length == 96;
      case TAV_WIRE_PROTOCOL_LOGIN: return exactPlus(64, length >= 64 ? ReadAt<uint32_t>(body, 44) : 0);
      case TAV_WIRE_PROTOCOL_REMOTE_TUNNEL: return atLeast(72);
      case TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE:
         return exactPlus(sizeof(TavWireBatchUpdateRequest),
                          length >= sizeof(TavWireBatchUpdateRequest) ? ReadAt<uint32_t>(body, 68) : 0);
      default: expected = 0; return false;
   }
}

uint32_t HeaderCrc(const TavWireHeader& header)
{
   TavWireHeader copy = header;
   copy.checksum = 0;
   return Sovo32_Compute(0, &copy, sizeof(copy));
}

uint32_t ContinueCrc(uint32_t crc, const void* data, size_t len)
{
   return len == 0 ? crc : Sovo32_Compute(crc, data, len);
}

bool FillIdField(char* field, size_t width, const std::string& text)
{
   std::memset(field, 0, width);
   size_t n = strnlen(text.c_str(), text.size());
   if (n == 0 || n >= width) {
      return false;
   }
   std::memcpy(field, text.data(), n);
   return true;
}

std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

void FillErrorBody(TavWireErrorBody& body, int64_t generation, const std::string& message)
{
   std::memset(&body, 0, sizeof(body));
   body.generation = generation;
   std::snprintf(body.message, sizeof(body.message), "%s", message.c_str());
}

} // namespace TavWire
