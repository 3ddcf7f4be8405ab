// TavWireFormat: the replication wire protocol, byte for byte.
//
// The one definition of the protocol shared by the replication server
// (server/wire) and the wire-protocol client library (wireclient): the
// 16-byte handshake, the 56-byte header in front of every later request and
// response, the 264-byte error body, every command's request and reply
// record, the command codes and their table (FormatOf: each code's name,
// record, length rule, body-length limit and payload fields, every number
// taken from the records), the result texts, the version-dependent features
// and the frame CRC.
//
// Layout rules the peers rely on:
//  - All integers are little-endian and records are packed: a 64-bit field
//    may start at an odd offset (the header's session id starts at 12). The
//    structs below are the wire images themselves; every size is checked at
//    compile time, and the build refuses a big-endian host.
//  - Fixed-size text fields (ids, labels, file names) are NUL-padded; a value
//    that fills its field has no terminating NUL.
//  - Reserved bytes are sent as zero and ignored on receipt.
//
// Everything here is plain data and pure functions: safe on any thread.
// Numbers in this file are what peers exchange and never change.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/TavCompressor.h"
#include "shared/TavWireProtocolResult.h"

static_assert(std::endian::native == std::endian::little, "the wire records are little-endian images");

namespace TavWire {

inline constexpr uint64_t kProtocolMagic = 0x0303196886913030ULL; // bytes 30 30 91 86 68 19 03 03
inline constexpr uint32_t kMajorVersion = 20;
inline constexpr uint32_t kMinorVersion = 24;
inline constexpr uint32_t kSubVersion = 2;
// Minor version in the low 24 bits, sub-version in the top 8.
inline constexpr uint32_t kVersionWord = (kSubVersion << 24) | kMinorVersion;

inline constexpr uint32_t MinorOf(uint32_t versionWord) { return versionWord & 0xFFFFFFu; }
inline constexpr uint32_t SubVersionOf(uint32_t versionWord) { return versionWord >> 24; }

// Minor versions a peer accepts in the handshake: 3, 5, or 8 and above.
inline constexpr bool MinorAccepted(uint32_t minor) { return minor == 3 || minor == 5 || minor >= 8; }

// The previous-delta tag of REPLICA_UPDATE is taken only from clients whose
// version word is above 11 (which covers a non-zero sub-version).
inline constexpr bool PreviousDeltaTrusted(uint32_t versionWord) { return versionWord > 11; }
// The instance sequence of REPLICA_START is taken only from clients of minor
// version 24 and above; older clients get one the server generates.
inline constexpr bool InstanceSequenceTrusted(uint32_t versionWord) { return MinorOf(versionWord) > 23; }

// Minimum server minor versions of the commands a client gates.
inline constexpr uint32_t kMinMinorGetAllocated = 5;
inline constexpr uint32_t kMinMinorTransferFileWithChecksum = 7;
inline constexpr uint32_t kMinMinorLogin = 21; // also FIND_SERVER
inline constexpr uint32_t kMinMinorBatchUpdate = 24;

inline constexpr size_t kHeaderSize = 56;
inline constexpr size_t kErrorBodySize = 264;
inline constexpr size_t kErrorMessageSize = 256;
inline constexpr size_t kIdSize = 64;
inline constexpr size_t kFileNameSize = 256;

// Body-length limits of a request (the bytes after the header).
inline constexpr uint32_t kMaxRequestLength = 0x20400;       // 132096
inline constexpr uint32_t kMaxBatchRequestLength = 0x103000; // 1060864
// Largest success body of a checksum or allocation answer: four times what
// the default full-sync windows and regions ask for at the smallest chunk, so
// one request cannot make the server or the client set aside more.
inline constexpr uint32_t kMaxReplyLength = 0x400000; // 4 MiB

inline constexpr uint32_t kMaxBatchExtents = 512;
inline constexpr uint32_t kMaxInitSessionDisks = 256;

} // namespace TavWire

enum TavWireProtocolCommand : uint32_t {
   TAV_WIRE_PROTOCOL_HANDSHAKE = 0,
   TAV_WIRE_PROTOCOL_INIT_SESSION = 1,
   TAV_WIRE_PROTOCOL_GET_SERVER_STATE = 2,
   TAV_WIRE_PROTOCOL_REPLICA_START = 3,
   TAV_WIRE_PROTOCOL_REPLICA_UPDATE = 4,
   TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT = 5,
   TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM = 6,
   TAV_WIRE_PROTOCOL_TRANSFER_FILE = 7,
   TAV_WIRE_PROTOCOL_FULL_SYNC_START = 8,
   TAV_WIRE_PROTOCOL_UPDATE_GENERATION = 9,
   TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE = 10,
   TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED = 11,
   TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM = 12,
   TAV_WIRE_PROTOCOL_TUNNEL_HANDSHAKE = 13,
   TAV_WIRE_PROTOCOL_EXTEND_DISK = 14,
   TAV_WIRE_PROTOCOL_REPLICA_UNMAP = 15,
   TAV_WIRE_PROTOCOL_FIND_SERVER = 16,
   TAV_WIRE_PROTOCOL_TUNNEL_EX = 17,
   TAV_WIRE_PROTOCOL_LOGIN = 18,
   TAV_WIRE_PROTOCOL_REMOTE_TUNNEL = 19,
   TAV_WIRE_PROTOCOL_THROUGHPUT_TEST = 20,
   TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE = 21,
   TAV_WIRE_PROTOCOL_MAX_COMMAND = 21,
};

// Payload compression of update and file commands: TavWireCompressionType
// (0 none, 1 FastLZ), defined with the compression pool.

// Security type of LOGIN and of the broker's security records.
enum TavWireSecurityType : uint32_t {
   TAV_WIRE_SECURITY_PLAINTEXT = 0,
   TAV_WIRE_SECURITY_JWT = 1,
};

// Digest type of checksum and file requests: Tav_DigestType (0 none, 1 MD5,
// 2 SHA-512), defined with the digests.

namespace TavWireType {

// Kind of a file sent with an instance (TRANSFER_FILE and
// TRANSFER_FILE_WITH_CHECKSUM), kept as the file's kind in the replica's
// database; the client refuses larger values.
enum FileType : uint32_t { kFileQcf = 0, kFileQcfx = 1, kFileNvram = 2, kFileOpaque = 3 };
// How the snapshot behind a disk's delta was quiesced (REPLICA_SNAPSHOT).
enum QuiesceType : uint32_t {
   kQuiesceNone = 0,
   kQuiesceUncommitted = 1,
   kQuiesceApplication = 2,
   kQuiesceFilesystem = 3
};

} // namespace TavWireType

// "INIT_SESSION", ...; "UNKNOWN" above 21.
const char* TavWireCommandName(uint32_t command);
// The client's text of a result code ("Success", "Failed", ...), or null
// for a code outside the table.
const char* TavWireResultText(uint32_t result);
// "None", "FastLZ", "unknown".
const char* TavWireCompressionName(uint32_t type);
// "Plaintext", "JSON Web Token", "unknown".
const char* TavWireSecurityTypeName(uint32_t type);
// "qcf", "qcfx", "nvram", "opaque", "unknown".
const char* TavWireFileTypeName(uint32_t type);
// "none", "uncommitted", "application", "filesystem", "invalid".
const char* TavWireQuiesceTypeName(uint32_t type);
// "NONE", "MD5", "SHA512", "UNKNOWN".
const char* TavWireDigestTypeName(uint32_t type);

// Whether feature n (1..23) is available to a peer of this minor version.
bool TavWireFeatureAvailable(uint32_t feature, uint32_t minor);
// The feature whose presence switches the checksum-digest and file-digest
// extensions on.
inline constexpr uint32_t kTavWireFeatureDigestExtension = 17;

#pragma pack(push, 1)

struct TavWireHandshakeRequest {
   uint64_t magic;
   uint32_t majorVersion;
   uint32_t versionWord;
};

struct TavWireHandshakeResponse {
   uint64_t magic;
   uint32_t result; // 0, or 2/3/4 for the failed check
   uint32_t versionWord;
};

// Request and response header. In a request `code` is the command code, in
// a response the result code (TavWireProtocolResult).
struct TavWireHeader {
   uint32_t length; // body bytes after the header
   uint32_t checksum;
   uint32_t commandId;
   uint64_t sessionId;
   uint32_t code;
   uint8_t reserved[32];
};
using TavWireRequestHeader = TavWireHeader;
using TavWireResponseHeader = TavWireHeader;

struct TavWireErrorBody {
   int64_t generation; // the server always sends -1
   char message[TavWire::kErrorMessageSize];
};

struct TavWireInitSessionRequest {
   char groupId[TavWire::kIdSize];
   uint32_t checksumFlag;
   uint8_t reserved[32];
};

struct TavWireInitSessionResponse {
   uint64_t diskCount;
   uint32_t requirements;
   uint8_t reserved[28];
};
struct TavWireInitSessionDisk {
   char diskId[TavWire::kIdSize];
   uint64_t generation;
   uint64_t sizeBytes;
   uint8_t reserved[32];
};

struct TavWireGetServerStateRequest {
   uint32_t diskCount;
   uint8_t reserved[32];
   // followed by diskCount 64-byte disk ids
};
struct TavWireGetServerStateResponse {
   int32_t lastInstanceAge;
   int32_t currentInstanceAge;
   uint32_t diskCount;
   uint8_t reserved[32];
   // followed by diskCount 64-byte disk ids
};

struct TavWireReplicaStartRequest {
   char instanceLabel[TavWire::kIdSize];
   uint64_t instanceSequence;
   uint32_t numFiles;
   uint32_t diskCount;
   uint8_t reserved[32];
   // followed by diskCount TavWireReplicaStartDisk
};
struct TavWireReplicaStartDisk {
   char diskId[TavWire::kIdSize];
   uint32_t toolsVersion;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
   uint32_t biosCylinders;
   uint32_t biosHeads;
   uint32_t biosSectors;
   uint8_t reserved[32];
};

struct TavWireUpdateRequest {
   char diskId[TavWire::kIdSize];
   uint64_t offset;
   uint32_t dataLength;
   uint32_t compressionType;
   uint32_t uncompressedLength;
   int64_t previousDelta; // the client always sends -1
   uint8_t reserved[16];
};

struct TavWireReplicaSnapshotRequest {
   char diskId[TavWire::kIdSize];
   uint32_t quiescedType;
   uint64_t bytesTransferred;
   uint8_t reserved[24];
};

struct TavWireChecksumRequest {
   char diskId[TavWire::kIdSize];
   uint64_t offset;
   uint32_t chunkSize;
   uint32_t numChunks;
   uint32_t digestType;
   uint8_t reserved[28];
};

// The fields every form of a file transfer's command header begins with.
// The three forms extend it, so a field has one name in all of them.
struct TavWireTransferFileHead {
   uint64_t instanceSequence;
   uint32_t fileType;
   uint32_t endOfFile;
   uint64_t offset;
   uint32_t dataLength;
   char fileName[TavWire::kFileNameSize];
   uint32_t compressionType;
   uint32_t uncompressedLength;
};

struct TavWireTransferFileRequest : TavWireTransferFileHead {
   uint8_t reserved[24];
};

struct TavWireTransferFileWithChecksumRequest : TavWireTransferFileHead {
   uint32_t digestType;
   uint8_t digest[48]; // MD5 only in this form
};

// The form of a peer with the digest extension: the digest follows the
// header, the payload follows the digest.
struct TavWireTransferFileWithChecksumRequestEx : TavWireTransferFileHead {
   uint32_t digestType;
   uint16_t extensionLength; // a multiple of 8
   uint8_t reserved[46];
};

struct TavWireFullSyncStartRequest {
   char diskId[TavWire::kIdSize];
   uint8_t reserved[32];
};

struct TavWireUpdateGenerationRequest {
   uint64_t generation;
   uint8_t reserved[32];
};

struct TavWireFullSyncCompleteRequest {
   char diskId[TavWire::kIdSize];
   uint64_t bytesChecksummed;
   uint64_t bytesTransferred;
   uint8_t reserved[32];
};

struct TavWireGetAllocatedRequest {
   char diskId[TavWire::kIdSize];
   uint64_t unused; // filled by the client, never read by the server
   uint64_t offset;
   uint32_t chunkSize;
   uint32_t numChunks;
   uint8_t reserved[32];
};

struct TavWireExtendDiskRequest {
   uint32_t diskCount;
   uint8_t reserved[32];
   // followed by diskCount TavWireExtendDiskEntry
};
struct TavWireExtendDiskEntry {
   char diskId[TavWire::kIdSize];
   uint64_t newSizeBytes;
   uint8_t reserved[32];
};

struct TavWireUpdateUnmap {
   char diskId[TavWire::kIdSize];
   uint8_t reserved[36];
   uint64_t offset;
   uint32_t length;
};

struct TavWireFindServerRequest {
   char groupId[TavWire::kIdSize];
   uint8_t reserved[32];
};

struct TavWireLoginRequest {
   uint32_t majorVersion;
   uint32_t versionWord;
   uint8_t reserved1[32];
   uint32_t securityType;
   uint32_t tokenLength;
   uint8_t reserved2[16];
   // followed by tokenLength bytes of token
};

struct TavWireRemoteTunnelRequest {
   uint32_t destination; // 0: the local agent
   uint8_t reserved[68];
};

struct TavWireBatchExtent {
   uint64_t offset;
   uint32_t length;
   uint8_t reserved[8];
};
struct TavWireBatchUpdateRequest {
   char diskId[TavWire::kIdSize];
   uint32_t extentCount; // 1..512
   uint32_t dataLength;
   uint32_t compressionType;
   uint32_t uncompressedLength;
   TavWireBatchExtent extents[TavWire::kMaxBatchExtents];
   uint8_t reserved[512];
};

// A broker's answer to FIND_SERVER: this header, then count endpoint
// records, then one security record (header and data) per endpoint record.
struct TavWireFindServerResponse {
   uint32_t endpointCount;
   uint8_t reserved[36];
};
struct TavWireBrokerEndpoint {
   uint16_t port;
   uint8_t addressType; // 0 IPv4, 1 IPv6
   uint8_t reserved[5];
   uint8_t address[16]; // network byte order; IPv4 in the first 4 bytes
};
struct TavWireSecurityRecord {
   uint32_t securityType;
   uint32_t dataLength; // bytes after this header; a token counts its NUL
   uint8_t reserved[16];
   // followed by dataLength bytes
};

#pragma pack(pop)

static_assert(sizeof(TavWireHandshakeRequest) == 16);
static_assert(sizeof(TavWireHandshakeResponse) == 16);
static_assert(sizeof(TavWireHeader) == TavWire::kHeaderSize);
static_assert(offsetof(TavWireHeader, sessionId) == 12 && offsetof(TavWireHeader, code) == 20);
static_assert(sizeof(TavWireErrorBody) == TavWire::kErrorBodySize);
static_assert(sizeof(TavWireInitSessionRequest) == 100);
static_assert(sizeof(TavWireInitSessionResponse) == 40);
static_assert(sizeof(TavWireInitSessionDisk) == 112);
static_assert(sizeof(TavWireGetServerStateRequest) == 36);
static_assert(sizeof(TavWireGetServerStateResponse) == 44);
static_assert(sizeof(TavWireReplicaStartRequest) == 112);
static_assert(sizeof(TavWireReplicaStartDisk) == 124);
static_assert(sizeof(TavWireUpdateRequest) == 108);
static_assert(offsetof(TavWireUpdateRequest, previousDelta) == 84);
static_assert(sizeof(TavWireReplicaSnapshotRequest) == 100);
static_assert(offsetof(TavWireReplicaSnapshotRequest, bytesTransferred) == 68);
static_assert(sizeof(TavWireChecksumRequest) == 112);
static_assert(sizeof(TavWireTransferFileRequest) == 316);
static_assert(sizeof(TavWireTransferFileWithChecksumRequest) == 344);
static_assert(sizeof(TavWireTransferFileWithChecksumRequestEx) == 344);
static_assert(sizeof(TavWireFullSyncStartRequest) == 96);
static_assert(sizeof(TavWireUpdateGenerationRequest) == 40);
static_assert(sizeof(TavWireFullSyncCompleteRequest) == 112);
static_assert(sizeof(TavWireGetAllocatedRequest) == 120);
static_assert(sizeof(TavWireExtendDiskRequest) == 36);
static_assert(sizeof(TavWireExtendDiskEntry) == 104);
static_assert(sizeof(TavWireUpdateUnmap) == 112);
static_assert(sizeof(TavWireFindServerRequest) == 96);
static_assert(sizeof(TavWireLoginRequest) == 64);
static_assert(sizeof(TavWireRemoteTunnelRequest) == 72);
static_assert(sizeof(TavWireBatchExtent) == 20);
static_assert(sizeof(TavWireBatchUpdateRequest) == 10832);
static_assert(offsetof(TavWireBatchUpdateRequest, extents) == 80);
static_assert(sizeof(TavWireFindServerResponse) == 40);
static_assert(sizeof(TavWireBrokerEndpoint) == 24);
static_assert(sizeof(TavWireSecurityRecord) == 24);

namespace TavWire {

// offsetof is not defined for a record that extends another (the file
// transfers): where a field of such a record lies is the first byte that
// setting the field changes.
template <class Record, class Field, class Owner>
constexpr size_t OffsetIn(Field Owner::*field)
{
   Record record{};
   record.*field = static_cast<Field>(~Field{});
   const auto bytes = std::bit_cast<std::array<uint8_t, sizeof(Record)>>(record);
   size_t at = 0;
   while (at < bytes.size() && bytes[at] == 0) {
      ++at;
   }
   return at;
}

} // namespace TavWire

static_assert(sizeof(TavWireTransferFileHead) == 292);
static_assert(offsetof(TavWireTransferFileHead, dataLength) == 24 &&
              offsetof(TavWireTransferFileHead, uncompressedLength) == 288);
static_assert(TavWire::OffsetIn<TavWireTransferFileRequest>(&TavWireTransferFileHead::uncompressedLength) == 288);
static_assert(TavWire::OffsetIn<TavWireTransferFileWithChecksumRequest>(&TavWireTransferFileHead::uncompressedLength) ==
              288);
static_assert(TavWire::OffsetIn<TavWireTransferFileWithChecksumRequest>(
                 &TavWireTransferFileWithChecksumRequest::digestType) == 292);
static_assert(TavWire::OffsetIn<TavWireTransferFileWithChecksumRequestEx>(
                 &TavWireTransferFileWithChecksumRequestEx::digestType) == 292);
static_assert(TavWire::OffsetIn<TavWireTransferFileWithChecksumRequestEx>(
                 &TavWireTransferFileWithChecksumRequestEx::extensionLength) == 296);

namespace TavWire {

// ---- the commands -------------------------------------------------------------
//
// One row per command code: everything both peers agree on about a command
// is read from its row, and every number in a row comes from the record it
// names. A code without a row does not build: the switch below has no
// default and a missing enumerator is an error, and the checks after it
// refuse a row past TAV_WIRE_PROTOCOL_MAX_COMMAND or out of order.

// How a request's body length is checked once the whole body is in.
enum class LengthRule : uint8_t {
   None,      // no request record: the code is refused as unexpected
   AtLeast,   // at least the record
   Exactly,   // exactly the record
   PlusCount, // at least the record, and exactly the record plus what its count says follows
   // TRANSFER_FILE_WITH_CHECKSUM: PlusCount for a peer without the digest
   // extension; with it, the rules of the extended form (RequestLengthValid).
   FileWithDigest,
};

struct CommandFormat {
   uint32_t code;
   const char* name;
   LengthRule rule;
   // The request record; for a split command its fixed command header,
   // which is read before the rest of the body.
   uint32_t recordSize;
   bool split;
   // PlusCount: the 32-bit field of the record that counts what follows
   // it, and the bytes each unit counted takes (an entry's size, or 1 for
   // a payload's data length or a token's length).
   uint32_t countAt;
   uint32_t countUnit;
   // Split commands: where the record gives its payload's compression type
   // and uncompressed length.
   uint32_t compressionAt;
   uint32_t uncompressedAt;
   uint32_t maxLength;      // body-length limit
   bool beforeSession;      // accepted before a session is set up
   uint32_t minServerMinor; // a client sends it only to servers of this minor or above

   constexpr CommandFormat BeforeSession() const
   {
      CommandFormat f = *this;
      f.beforeSession = true;
      return f;
   }
   constexpr CommandFormat FromServerMinor(uint32_t minor) const
   {
      CommandFormat f = *this;
      f.minServerMinor = minor;
      return f;
   }
   constexpr CommandFormat UpTo(uint32_t limit) const
   {
      CommandFormat f = *this;
      f.maxLength = limit;
      return f;
   }
};

// The row of every code that is no command.
inline constexpr uint32_t kNoCommand = ~uint32_t{0};
constexpr CommandFormat UnknownCommand()
{
   CommandFormat f{};
   f.code = kNoCommand;
   f.name = "UNKNOWN";
   f.maxLength = kMaxRequestLength;
   return f;
}
inline constexpr CommandFormat kUnknownCommand = UnknownCommand();

// The number of command codes, 0 to TAV_WIRE_PROTOCOL_MAX_COMMAND.
inline constexpr size_t kCommandCodes = TAV_WIRE_PROTOCOL_MAX_COMMAND + 1;

namespace Rows {

constexpr CommandFormat NoRecord(uint32_t code, const char* name)
{
   CommandFormat f = kUnknownCommand;
   f.code = code;
   f.name = name;
   return f;
}

template <class Record>
constexpr CommandFormat Fixed(uint32_t code, const char* name, LengthRule rule)
{
   CommandFormat f = NoRecord(code, name);
   f.rule = rule;
   f.recordSize = sizeof(Record);
   return f;
}

template <class Record>
constexpr CommandFormat Counted(uint32_t code, const char* name, size_t countAt, size_t countUnit)
{
   CommandFormat f = Fixed<Record>(code, name, LengthRule::PlusCount);
   f.countAt = static_cast<uint32_t>(countAt);
   f.countUnit = static_cast<uint32_t>(countUnit);
   return f;
}

// A split command: the record, then a payload of the record's data length.
// Fields names the struct holding the payload's fields (at offset 0 of the
// record).
template <class Record, class Fields = Record>
constexpr CommandFormat Split(uint32_t code, const char* name, LengthRule rule = LengthRule::PlusCount)
{
   CommandFormat f = Counted<Record>(code, name, offsetof(Fields, dataLength), 1);
   f.rule = rule;
   f.split = true;
   f.compressionAt = static_cast<uint32_t>(offsetof(Fields, compressionType));
   f.uncompressedAt = static_cast<uint32_t>(offsetof(Fields, uncompressedLength));
   return f;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr CommandFormat Row(TavWireProtocolCommand code)
{
   using R = LengthRule;
   switch (code) {
      case TAV_WIRE_PROTOCOL_HANDSHAKE: return NoRecord(code, "HANDSHAKE");
      case TAV_WIRE_PROTOCOL_INIT_SESSION:
         return Fixed<TavWireInitSessionRequest>(code, "INIT_SESSION", R::AtLeast).BeforeSession();
      case TAV_WIRE_PROTOCOL_GET_SERVER_STATE:
         return Counted<TavWireGetServerStateRequest>(code, "GET_SERVER_STATE",
                                                      offsetof(TavWireGetServerStateRequest, diskCount), kIdSize);
      case TAV_WIRE_PROTOCOL_REPLICA_START:
         return Counted<TavWireReplicaStartRequest>(
            code, "REPLICA_START", offsetof(TavWireReplicaStartRequest, diskCount), sizeof(TavWireReplicaStartDisk));
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE: return Split<TavWireUpdateRequest>(code, "REPLICA_UPDATE");
      case TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT:
         return Fixed<TavWireReplicaSnapshotRequest>(code, "REPLICA_SNAPSHOT", R::AtLeast);
      case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM:
         return Fixed<TavWireChecksumRequest>(code, "REPLICA_CHECKSUM", R::AtLeast);
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE:
         return Split<TavWireTransferFileRequest, TavWireTransferFileHead>(code, "TRANSFER_FILE");
      case TAV_WIRE_PROTOCOL_FULL_SYNC_START:
         return Fixed<TavWireFullSyncStartRequest>(code, "FULL_SYNC_START", R::AtLeast);
      case TAV_WIRE_PROTOCOL_UPDATE_GENERATION:
         return Fixed<TavWireUpdateGenerationRequest>(code, "UPDATE_GENERATION", R::AtLeast);
      case TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE:
         return Fixed<TavWireFullSyncCompleteRequest>(code, "FULL_SYNC_COMPLETE", R::AtLeast);
      case TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED:
         return Fixed<TavWireGetAllocatedRequest>(code, "REPLICA_GET_ALLOCATED", R::AtLeast)
            .FromServerMinor(kMinMinorGetAllocated);
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM:
         return Split<TavWireTransferFileWithChecksumRequest, TavWireTransferFileHead>(
                   code, "TRANSFER_FILE_WITH_CHECKSUM", R::FileWithDigest)
            .FromServerMinor(kMinMinorTransferFileWithChecksum);
      case TAV_WIRE_PROTOCOL_TUNNEL_HANDSHAKE: return NoRecord(code, "TUNNEL_HANDSHAKE");
      case TAV_WIRE_PROTOCOL_EXTEND_DISK:
         return Counted<TavWireExtendDiskRequest>(code, "EXTEND_DISK", offsetof(TavWireExtendDiskRequest, diskCount),
                                                  sizeof(TavWireExtendDiskEntry));
      case TAV_WIRE_PROTOCOL_REPLICA_UNMAP: return Fixed<TavWireUpdateUnmap>(code, "REPLICA_UNMAP", R::AtLeast);
      case TAV_WIRE_PROTOCOL_FIND_SERVER:
         return Fixed<TavWireFindServerRequest>(code, "FIND_SERVER", R::Exactly)
            .BeforeSession()
            .FromServerMinor(kMinMinorLogin);
      case TAV_WIRE_PROTOCOL_TUNNEL_EX: return NoRecord(code, "TUNNEL_EX");
      case TAV_WIRE_PROTOCOL_LOGIN:
         return Counted<TavWireLoginRequest>(code, "LOGIN", offsetof(TavWireLoginRequest, tokenLength), 1)
            .BeforeSession()
            .FromServerMinor(kMinMinorLogin);
      case TAV_WIRE_PROTOCOL_REMOTE_TUNNEL:
         return Fixed<TavWireRemoteTunnelRequest>(code, "REMOTE_TUNNEL", R::AtLeast).BeforeSession();
      case TAV_WIRE_PROTOCOL_THROUGHPUT_TEST: return NoRecord(code, "THROUGHPUT_TEST");
      case TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE:
         return Split<TavWireBatchUpdateRequest>(code, "REPLICA_BATCH_UPDATE")
            .UpTo(kMaxBatchRequestLength)
            .FromServerMinor(kMinMinorBatchUpdate);
   }
   return kUnknownCommand;
}
#pragma GCC diagnostic pop

inline constexpr size_t kRows = kCommandCodes;

constexpr std::array<CommandFormat, kRows + 1> Table()
{
   std::array<CommandFormat, kRows + 1> table{};
   for (uint32_t code = 0; code < kRows; ++code) {
      table[code] = Row(static_cast<TavWireProtocolCommand>(code));
   }
   table[kRows] = kUnknownCommand;
   return table;
}

inline constexpr std::array<CommandFormat, kRows + 1> kTable = Table();

constexpr bool EveryCodeHasItsRow()
{
   for (uint32_t code = 0; code < kRows; ++code) {
      if (kTable[code].code != code) {
         return false;
      }
   }
   // An enumerator past the last code counted.
   return Row(static_cast<TavWireProtocolCommand>(kRows)).code == kNoCommand;
}
static_assert(EveryCodeHasItsRow(), "each command code 0..TAV_WIRE_PROTOCOL_MAX_COMMAND has its own row, in order");

} // namespace Rows

// The row of a command code; kUnknownCommand for a code that is none.
constexpr const CommandFormat& FormatOf(uint32_t code) { return Rows::kTable[code < Rows::kRows ? code : Rows::kRows]; }

// The fixed command-header size of a split command (read before the
// extension and payload), 0 for every other command.
constexpr uint32_t SplitHeaderSize(uint32_t command)
{
   const CommandFormat& f = FormatOf(command);
   return f.split ? f.recordSize : 0;
}

// The length rule of a request body, applied once the whole body is in.
// `expected` receives the length the rule asks for (for the error text
// "Malformed %1 command, length %2 instead of %3"). `digestExtension` says
// whether the peer has the digest extension (feature 17).
// REQUIRES: body holds `length` bytes.
bool RequestLengthValid(uint32_t command, const uint8_t* body, uint32_t length, bool digestExtension,
                        uint64_t& expected);

// The frame CRC: Sovo32 chained with seed 0 over the header (its checksum
// field taken as 0) and then over each body piece in wire order.
uint32_t HeaderCrc(const TavWireHeader& header);
uint32_t ContinueCrc(uint32_t crc, const void* data, size_t len);

// Copies text into a NUL-padded field of `width` bytes. False, leaving the
// field zero, when the text is empty or does not fit with a terminating NUL
// (ids hold at most width - 1 characters).
bool FillIdField(char* field, size_t width, const std::string& text);
// The characters of a field before its first NUL (all of them without one).
std::string FieldText(const char* field, size_t width);

// The error body: generation and the summary printed into 256 bytes,
// NUL-terminated and cut at 255 characters.
void FillErrorBody(TavWireErrorBody& body, int64_t generation, const std::string& message);

// What the server says (in the error body of a refused REPLICA_START, result
// 5) when the request's label names an instance it has already completed. A
// client whose own start of that very instance was accepted before learns
// from it that the instance is complete on the server.
std::string InstanceLabelExistsText(const std::string& label);

} // namespace TavWire

// The body-length limit of a request with this command code.
constexpr uint32_t TavWireMaxRequestLength(uint32_t command) { return TavWire::FormatOf(command).maxLength; }
