// QbfsClient: the exchange with the host's object-store file-system daemon.
// One request record, one reply record overwritten in place, one unix-domain
// stream connection per exchange, on the socket "QBFSD_IPC" (below the host
// layout's root when one is set).
//
// Threads: every function runs on the caller's thread and blocks it; no state
// outlives an exchange, so concurrent exchanges need no synchronisation.
// Nothing is retried.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/TavError.h"

namespace TavServer {

static_assert(std::endian::native == std::endian::little, "the record's integers are little-endian");

#pragma pack(push, 1)
// 458 bytes, no padding.
struct QbfsIpcMessage {
   uint32_t header;           // 0: 1 in a request
   uint32_t opStatus;         // 4: the operation; the daemon's status in the reply
   char objectUuid[128];      // 8: at most 127 characters, NUL-terminated, or all zero
   char name[128];            // 136: at most 63 characters, NUL-terminated
   char provider[8];          // 264: at most 7 characters, NUL-terminated
   uint8_t containerUuid[16]; // 272
   uint8_t reserved1[24];     // 288
   char requester[128];       // 312: not terminated when all 128 are used
   uint8_t reserved2[9];      // 440
   uint64_t extraLength;      // 449: bytes that follow the record
   uint8_t force;             // 457
};
#pragma pack(pop)

static_assert(sizeof(QbfsIpcMessage) == 458);
static_assert(offsetof(QbfsIpcMessage, provider) == 264 && offsetof(QbfsIpcMessage, containerUuid) == 272);
static_assert(offsetof(QbfsIpcMessage, requester) == 312 && offsetof(QbfsIpcMessage, extraLength) == 449);
static_assert(offsetof(QbfsIpcMessage, force) == 457);

// Operation: delete a namespace object.
inline constexpr uint32_t kQbfsOpDeleteNamespaceObject = 1;

// The socket's name as it stands on a host: no directory.
inline constexpr const char* kQbfsSocketName = "QBFSD_IPC";

// The socket path the client connects to: kQbfsSocketName, or below the host
// layout's root when one is set.
std::string QbfsSocketPath();

// Fills `out` for a request. A leading "qarn:" of containerId is dropped; the
// rest must be 16 bytes in the 16-16 hexadecimal form ("Qarn UUID not in
// 16-16 format" otherwise; `out` is then not to be sent). Texts longer than
// their field are cut. The requester is the thread's operation id, "tavd"
// without one.
TavError FormatQbfsIpcMessage(const std::string& containerId, uint32_t operation, const std::string& provider,
                              const std::string& name, const std::optional<std::string>& objectUuid, bool force,
                              QbfsIpcMessage& out);

// One exchange. Sends the record, then extraData (message.extraLength bytes)
// when given; on return `message` holds the reply, whose extra data is read
// and dropped. Statuses 0, 0x0BAD0003 and 0x0BAD0005 are success; others an
// Hvk error. The receive waits at most qbfsTimeoutMs (0: no limit).
TavError QbfsIpcRequest(QbfsIpcMessage& message, const uint8_t* extraData = nullptr);

// Every byte or an error; a null buffer or length 0 is refused.
TavError SendAll(int socket, const uint8_t* source, uint64_t length);
// Every byte or an error; the peer closing first is ECONNRESET.
TavError ReceiveAll(int socket, uint8_t* destination, uint64_t length);

} // namespace TavServer
