// TavWireCommandExecutor: the connection half of one group's wire client.
//
// One executor per client: it connects and disconnects the group's stream,
// runs the 16-byte handshake, derives the capability flags and version gates
// from the server's version word, encodes every command (session, group and
// data commands), decodes the session and server-state replies, and delivers
// each outcome through FinishCommand.
//
// Guarantees:
//  - Every operation calls its completion exactly once.
//  - Errors found before any input or output started (argument checks,
//    version gates, a missing connection) are delivered on a thread-pool
//    work item, never inside the call.
//  - Callbacks that continue a request run with the log-context key
//    "groupID" set to the group id and restore the previous value.
//  - An outcome with code 53 or 54 (group removed or revoked) clears the
//    session id: the next session set-up starts afresh.
//
// Threads: called by the workflows' state machines, one session command at
// a time per connection; data commands may come from any thread. The two
// connection flags change by compare-and-swap, so of racing connects (or
// disconnects) exactly one proceeds. Every callback holds a reference to the
// executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/helpers/Mirl.h"
#include "shared/Digest.h"
#include "shared/TavUUID.h"
#include "shared/TavWireFormat.h"
#include "shared/TavWireProtocolClientStream.h"
#include "wireclient/AsyncCommandManager.h"
#include "wireclient/TavWireProtocolClient.h"

// One security record of a broker's reply (header, then dataLength bytes),
// used in place inside the reply buffer.
using TavWireSecurityInfo = TavWireSecurityRecord;

class TavWireCommandExecutor : public Kernix::ObjectImpl {
public:
   using Completion = std::function<void(TavError)>;
   using SendCompletion = std::function<void()>;
   using BufferProvider = AsyncCommand::BufferProvider;
   using DiskList = std::vector<TavWireType::TavWireProtocolClientDisk>;

   static constexpr uint32_t kNoServerVersion = 0x0FFFF000;

   TavWireCommandExecutor(TavWireProtocolClientStream* stream, const TavWireType::GroupId& group,
                          bool compressionWanted, TavWireType::WireProtocolClientConfig* config);
   TavWireCommandExecutor(const TavWireCommandExecutor&) = delete;
   TavWireCommandExecutor& operator=(const TavWireCommandExecutor&) = delete;

   TavWireProtocolClientStream* GetInternalStream() { return _stream.get(); }
   void Cancel();

   // ---- connection and handshake ----
   // The security token is the certificate text a tunnelled connection needs;
   // it is passed through unchanged and never logged.
   void ConnectToServer(const TavWireTCPEndpoint& endpoint, std::string_view securityToken, Completion completion);
   void SendHandshakeRequest(Completion completion);
   void ReadHandshakeResponse(Completion completion);
   TavError ProcessHandshakeResponse();
   void Disconnect(Completion completion);

   // Applies the version gates and creates a command whose payload (zeroed)
   // lands in `payload`. On refusal the completion has already been posted
   // and null is returned.
   AsyncCommand* PrepareAsyncCommand(uint32_t code, uint64_t payloadSize, uint64_t expectedReplySize,
                                     Completion& completion, uint8_t*& payload);
   void FinishCommand(Completion completion, TavError err, bool deferred);
   // An update refused before anything is sent: the send notice (the
   // caller's data is free again), then the completion with err.
   void RefuseUpdate(SendCompletion& sent, Completion completion, TavError err);

   // ---- session and group commands ----
   void SendFindServer(BufferProvider provider, Completion completion);
   void SendLogin(const TavWireSecurityInfo* info, Completion completion);
   void SendInitSession(DiskList& disks, Completion completion);
   TavError ProcessInitSessionResponse(AsyncCommand* command, DiskList& disks);
   void SendExtendDisk(DiskList& disks, Completion completion);
   void SendUpdateGeneration(Completion completion);
   void SendGetServerState(const std::vector<TavWireType::DiskId>& disks,
                           Kernix::Ref<TavWireProtocolClient::GetServerStateResponse>& response, Completion completion);
   TavError HandleGetServerStateResponse(AsyncCommand* command,
                                         TavWireProtocolClient::GetServerStateResponse* response);
   void SendReplicaStart(const std::string& instanceLabel, uint64_t instanceSequence, uint32_t numFiles,
                         const std::vector<TavWireType::Disk>& disks, Completion completion);
   void SendReplicaSnapshot(const Tav_DiskUUID& disk, uint32_t quiescedType, uint64_t bytesTransferred,
                            Completion completion);
   void SendFullSyncStart(const Tav_DiskUUID& disk, Completion completion);
   void SendFullSyncComplete(const Tav_DiskUUID& disk, uint64_t bytesChecksummed, uint64_t bytesTransferred,
                             Completion completion);

   // ---- data commands ----
   // A length that does not fit the record's 32-bit field is refused, never
   // cut short (the caller counts what it asked to send).
   void SendReplicaUpdate(const Tav_DiskUUID& disk, uint64_t offset, const uint8_t* data, uint64_t length,
                          SendCompletion sent, Completion completion);
   void SendBatchReplicaUpdate(const Tav_DiskUUID& disk, const TavWireType::DiskBatchUpdate& batch, SendCompletion sent,
                               Completion completion);
   void SendSplitBatchReplicaUpdate(const Tav_DiskUUID& disk, const TavWireType::DiskBatchUpdate& batch,
                                    SendCompletion sent, Completion completion);
   void SendReplicaChecksum(const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                            Tav_DigestType digestType, uint8_t* reply, uint64_t replyLength, Completion completion);
   void SendReplicaGetAllocated(const Tav_DiskUUID& disk, uint64_t unused, uint64_t offset, uint32_t chunkSize,
                                uint32_t numChunks, Mirl_Vector* bits, Completion completion);
   void SendTransferFileWithChecksum(uint64_t instanceSequence, uint32_t fileType, const std::string& fileName,
                                     uint64_t offset, const uint8_t* data, uint64_t length, bool endOfFile,
                                     Tav_DigestType digestType, const uint8_t* digest, uint64_t digestLength,
                                     Completion completion);

   // ---- state (for the workflows and tests) ----
   uint32_t GetServerVersion() const { return _serverVersion; }
   uint64_t GetSessionId() const { return _sessionId; }
   uint64_t GetGeneration() const { return _generation; }
   uint32_t GetDisksToExtend() const { return _disksToExtend; }
   bool BatchUpdatesSupported() const { return _batchUpdatesSupported; }
   bool IsConnected() const { return _connected.load(); }
   const TavWireType::GroupId& GetGroupId() const { return _groupId; }
   AsyncCommandManager* GetCommandManager() { return _commandManager.get(); }

   class BatchSplitUpdate;

protected:
   ~TavWireCommandExecutor() override;

private:
   uint32_t ServerMinor() const { return _serverVersion & 0xFFFFFFu; }
   // Queues the command with a wrapper that comments a failure and delivers
   // the outcome; `decode` (optional) turns a success into the outcome.
   void Issue(AsyncCommand* command, const char* failureComment, Completion completion,
              std::function<TavError(AsyncCommand*)> decode = nullptr);
   void Post(Completion completion, TavError err);

   Kernix::Ref<TavWireProtocolClientStream> _stream;
   std::atomic<uint8_t> _connectStarted{0};
   std::atomic<uint8_t> _connected{0};
   TavWireType::GroupId _groupId;
   bool _compressionWanted;
   Kernix::Ref<AsyncCommandManager> _commandManager;
   std::atomic<uint32_t> _serverVersion{kNoServerVersion};
   bool _minorAtLeast16 = false;
   bool _compressionSupported = false;
   uint32_t _disksToExtend = 0;
   uint64_t _generation = 0;
   std::atomic<uint64_t> _sessionId{0};
   uint32_t _serverRequirements = 0;
   bool _batchUpdatesSupported = false;
   uint8_t _handshakeBuffer[16] = {};
   TavWireProtocolClientStream::BufferList _writeBuffers;
};
