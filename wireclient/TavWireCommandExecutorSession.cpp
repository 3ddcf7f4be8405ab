// Session and group commands of the command executor.
#include <cstring>

#include "platform/helpers/Nodix.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "wireclient/TavWireCommandExecutor.h"

using Kernix::Ref;
using Kernix::Service::Log;

namespace {

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

TavError InvalidDiskId(const std::string& id)
{
   TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
   err.Comment("While converting diskId '%1'", id);
   return err;
}

} // namespace

void TavWireCommandExecutor::SendFindServer(BufferProvider provider, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendFindServer");
   if (ServerMinor() < TavWire::kMinMinorLogin) {
      TavError err = TavError::New();
      err.Comment("Brokerage not supported");
      err.SetCode(TavErrorCode::BrokerRequestToServer);
      FinishCommand(std::move(completion), err, true);
      return;
   }
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_FIND_SERVER, sizeof(TavWireFindServerRequest),
                                           sizeof(TavWireFindServerResponse), completion, payload);
   if (cmd == nullptr) {
      return;
   }
   cmd->SetResponseBufferProvider(std::move(provider));
   auto* req = reinterpret_cast<TavWireFindServerRequest*>(payload);
   TavWire::FillIdField(req->groupId, sizeof(req->groupId), _groupId.ToString());
   Issue(cmd, "FindServer AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendLogin(const TavWireSecurityInfo* info, Completion completion)
{
   if (info->securityType != TAV_WIRE_SECURITY_JWT) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      uint32_t type = info->securityType;
      err.Comment("Invalid security type %1", type);
      FinishCommand(std::move(completion), err, true);
      return;
   }
   if (ServerMinor() < TavWire::kMinMinorLogin) {
      TavError err = TavError::New();
      err.Comment("Login not supported");
      FinishCommand(std::move(completion), err, true);
      return;
   }
   uint8_t* payload = nullptr;
   AsyncCommand* cmd =
      PrepareAsyncCommand(TAV_WIRE_PROTOCOL_LOGIN, sizeof(TavWireLoginRequest), 0, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* req = reinterpret_cast<TavWireLoginRequest*>(payload);
   req->majorVersion = TavWire::kMajorVersion;
   req->versionWord = _serverVersion;
   req->securityType = info->securityType;
   req->tokenLength = info->dataLength;
   cmd->SetExtraCommandData(reinterpret_cast<const uint8_t*>(info + 1), info->dataLength);
   uint32_t tokenLength = info->dataLength;
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "SendLogin: login type %1, length %2",
       TavWireSecurityTypeName(info->securityType), tokenLength);
   Issue(cmd, "LoginRequest AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendInitSession(DiskList& disks, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor SendInitSession");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_INIT_SESSION, sizeof(TavWireInitSessionRequest),
                                           sizeof(TavWireInitSessionResponse), completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* req = reinterpret_cast<TavWireInitSessionRequest*>(payload);
   TavWire::FillIdField(req->groupId, sizeof(req->groupId), _groupId.ToString());
   req->checksumFlag = 1;
   DiskList* list = &disks;
   Issue(cmd, "InitSession AsyncCommand failed", std::move(completion),
         [this, list](AsyncCommand* c) { return ProcessInitSessionResponse(c, *list); });
}

TavError TavWireCommandExecutor::ProcessInitSessionResponse(AsyncCommand* command, DiskList& disks)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor ProcessInitSessionResponse");
   uint32_t minor = ServerMinor();
   uint64_t replySession = command->GetHeader().sessionId;
   uint64_t held = _sessionId;
   if (replySession == 0 || (held != 0 && held != replySession)) {
      TavError err = TavError::New();
      err.Comment("Received botched session init response. Sent %1 but got back %2.", held, replySession);
      return err;
   }
   const uint8_t* body = command->GetResponseBody();
   uint64_t length = command->GetResponseLength();
   TavWireInitSessionResponse head;
   std::memcpy(&head, body, sizeof(head));
   if (minor <= 12 && TavWire::SubVersionOf(_serverVersion) == 0) {
      _batchUpdatesSupported = false;
   } else {
      _serverRequirements = head.requirements;
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "InitSessionResponse got requirements from server: %1",
          _serverRequirements);
      _batchUpdatesSupported = minor >= TavWire::kMinMinorBatchUpdate;
      if (_batchUpdatesSupported) {
         Log(L(), Kernix::Service::Logger::LEVEL_INFO, "Server supports batch updates for group %1",
             _groupId.ToString());
      } else {
         Log(L(), Kernix::Service::Logger::LEVEL_WARNING,
             "Server does not support batch updates for group %1. Replication performance may be degraded.",
             _groupId.ToString());
      }
   }
   _generation = Nodix_SystemTimerNS();
   uint64_t n = head.diskCount;
   if (n > TavWire::kMaxInitSessionDisks ||
       length != sizeof(TavWireInitSessionResponse) + n * sizeof(TavWireInitSessionDisk)) {
      TavError err = TavError::New();
      err.Comment("InitSession received wrong number of disks: %1 disks, buffer size %2", n, length);
      return err;
   }
   _disksToExtend = 0;
   for (uint64_t i = 0; i < n; ++i) {
      TavWireInitSessionDisk entry;
      std::memcpy(&entry, body + sizeof(head) + i * sizeof(entry), sizeof(entry));
      TavWireType::TavWireProtocolClientDisk* match = nullptr;
      for (auto& d : disks) {
         Tav_DiskUUID local;
         if (!TavWireType::ToDiskUUID(d.diskId, local)) {
            TavError err = TavError::New();
            err.Comment("DiskID '%1' Invalid", d.diskId.ToString());
            err.Comment("During init session response");
            return err;
         }
         if (std::strncmp(local.id, entry.diskId, TavWire::kIdSize) == 0) {
            match = &d;
            break;
         }
      }
      std::string entryId = TavWire::FieldText(entry.diskId, sizeof(entry.diskId));
      // Plain copies: the packed fields are not aligned for binding.
      const uint64_t entrySize = entry.sizeBytes;
      const uint64_t entryGeneration = entry.generation;
      if (match == nullptr) {
         TavError err = TavError::New();
         err.Comment("DiskID %1 returned by InitSession not found", entryId);
         return err;
      }
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE,
          "ProcessInitSessionResponse DiskCheck local %1 remote %2 index %3 generations (%4, %5, %6) DiskId %7",
          match->localSizeBytes, entrySize, i, match->currentGeneration, match->previousGeneration, entryGeneration,
          entryId);
      if (entrySize != match->localSizeBytes) {
         if (minor < 11) {
            TavError err = TavError::New();
            err.Comment("InitSession mismatch size for disk %1. Primary size %2, remote size %3", entryId,
                        match->localSizeBytes, entrySize);
            return err;
         }
         ++_disksToExtend;
      }
      match->remoteSizeBytes = entrySize;
      match->capability = _minorAtLeast16;
      if (entryGeneration != match->currentGeneration && entryGeneration != match->previousGeneration) {
         match->generationMismatch = true;
      }
      match->currentGeneration = _generation;
      match->previousGeneration = entryGeneration;
   }
   _sessionId = replySession;
   return TavError::NONE;
}

void TavWireCommandExecutor::SendExtendDisk(DiskList& disks, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor SendExtendDisk");
   uint32_t n = _disksToExtend;
   if (n == 0 || disks.empty()) {
      TavError err = TavError::New();
      err.Comment("No disks to extend");
      FinishCommand(std::move(completion), err, true);
      return;
   }
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(
      TAV_WIRE_PROTOCOL_EXTEND_DISK, sizeof(TavWireExtendDiskRequest) + uint64_t{n} * sizeof(TavWireExtendDiskEntry), 0,
      completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* entries = reinterpret_cast<TavWireExtendDiskEntry*>(payload + sizeof(TavWireExtendDiskRequest));
   uint32_t filled = 0;
   for (auto& d : disks) {
      if (filled == n) {
         break;
      }
      if (d.remoteSizeBytes == d.localSizeBytes) {
         continue;
      }
      Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "Extending disk %1 from %2 bytes to %3 bytes",
          d.diskId.ToString(), d.remoteSizeBytes, d.localSizeBytes);
      if (!TavWire::FillIdField(entries[filled].diskId, TavWire::kIdSize, d.diskId.ToString())) {
         _commandManager->ReleaseCommand(cmd);
         FinishCommand(std::move(completion), InvalidDiskId(d.diskId.ToString()), true);
         return;
      }
      entries[filled].newSizeBytes = d.localSizeBytes;
      ++filled;
   }
   reinterpret_cast<TavWireExtendDiskRequest*>(payload)->diskCount = filled;
   Issue(cmd, "ExtendDisk AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendUpdateGeneration(Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor SendUpdateGeneration");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_UPDATE_GENERATION, sizeof(TavWireUpdateGenerationRequest),
                                           0, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   reinterpret_cast<TavWireUpdateGenerationRequest*>(payload)->generation = _generation;
   Issue(cmd, "UpdateGeneration AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendGetServerState(const std::vector<TavWireType::DiskId>& disks,
                                                Ref<TavWireProtocolClient::GetServerStateResponse>& response,
                                                Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendGetServerState");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_GET_SERVER_STATE,
                                           sizeof(TavWireGetServerStateRequest) + disks.size() * TavWire::kIdSize, 36,
                                           completion, payload);
   if (cmd == nullptr) {
      return;
   }
   reinterpret_cast<TavWireGetServerStateRequest*>(payload)->diskCount = static_cast<uint32_t>(disks.size());
   char* slot = reinterpret_cast<char*>(payload + sizeof(TavWireGetServerStateRequest));
   for (const auto& d : disks) {
      if (!d.Valid() || !TavWire::FillIdField(slot, TavWire::kIdSize, d.ToString())) {
         _commandManager->ReleaseCommand(cmd);
         FinishCommand(std::move(completion), InvalidDiskId(d.ToString()), true);
         return;
      }
      slot += TavWire::kIdSize;
   }
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "GetServerState for %1 disks in group %2", disks.size(),
       _groupId.ToString());
   Ref<TavWireProtocolClient::GetServerStateResponse> resp = response;
   Issue(cmd, "GetServerState AsyncCommand failed", std::move(completion),
         [this, resp](AsyncCommand* c) { return HandleGetServerStateResponse(c, resp.get()); });
}

TavError TavWireCommandExecutor::HandleGetServerStateResponse(AsyncCommand* command,
                                                              TavWireProtocolClient::GetServerStateResponse* response)
{
   const uint8_t* body = command->GetResponseBody();
   uint64_t length = command->GetResponseLength();
   uint32_t words[3];
   std::memcpy(words, body, sizeof(words));
   response->state1 = words[0];
   response->state2 = words[1];
   // The count is the server's: ids are read only as far as the body goes.
   uint64_t room = length > sizeof(TavWireGetServerStateResponse)
                      ? (length - sizeof(TavWireGetServerStateResponse)) / TavWire::kIdSize
                      : 0;
   uint64_t n = std::min<uint64_t>(words[2], room);
   response->disks.clear();
   response->disks.reserve(n);
   for (uint64_t i = 0; i < n; ++i) {
      const char* slot =
         reinterpret_cast<const char*>(body + sizeof(TavWireGetServerStateResponse) + i * TavWire::kIdSize);
      response->disks.push_back(TavWireType::DiskId::FromString(TavWire::FieldText(slot, TavWire::kIdSize)));
   }
   return TavError::NONE;
}

void TavWireCommandExecutor::SendReplicaStart(const std::string& instanceLabel, uint64_t instanceSequence,
                                              uint32_t numFiles, const std::vector<TavWireType::Disk>& disks,
                                              Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendReplicaStart");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(
      TAV_WIRE_PROTOCOL_REPLICA_START,
      sizeof(TavWireReplicaStartRequest) + disks.size() * sizeof(TavWireReplicaStartDisk), 0, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* entries = reinterpret_cast<TavWireReplicaStartDisk*>(payload + sizeof(TavWireReplicaStartRequest));
   for (size_t i = 0; i < disks.size(); ++i) {
      const TavWireType::Disk& d = disks[i];
      TavWireReplicaStartDisk& e = entries[i];
      if (!TavWire::FillIdField(e.diskId, TavWire::kIdSize, d.diskId.ToString())) {
         _commandManager->ReleaseCommand(cmd);
         FinishCommand(std::move(completion), InvalidDiskId(d.diskId.ToString()), true);
         return;
      }
      e.toolsVersion = d.toolsVersion;
      e.cylinders = d.cylinders;
      e.heads = d.heads;
      e.sectors = d.sectors;
      e.biosCylinders = d.biosCylinders;
      e.biosHeads = d.biosHeads;
      e.biosSectors = d.biosSectors;
   }
   auto* req = reinterpret_cast<TavWireReplicaStartRequest*>(payload);
   // A label of exactly 64 characters fills its field without a terminator.
   if (instanceLabel.size() > TavWire::kIdSize) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Invalid instanceLabel for ReplicaStart '%1'", instanceLabel);
      _commandManager->ReleaseCommand(cmd);
      FinishCommand(std::move(completion), err, true);
      return;
   }
   std::memcpy(req->instanceLabel, instanceLabel.data(), instanceLabel.size());
   req->instanceSequence = instanceSequence;
   req->numFiles = numFiles;
   req->diskCount = static_cast<uint32_t>(disks.size());
   Issue(cmd, "ReplicaStart AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendReplicaSnapshot(const Tav_DiskUUID& disk, uint32_t quiescedType,
                                                 uint64_t bytesTransferred, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendReplicaSnapshot");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, sizeof(TavWireReplicaSnapshotRequest), 0,
                                           completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* req = reinterpret_cast<TavWireReplicaSnapshotRequest*>(payload);
   std::memcpy(req->diskId, disk.id, TavWire::kIdSize);
   req->quiescedType = quiescedType;
   req->bytesTransferred = bytesTransferred;
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "ReplicaSnapshot for disk %1. Quiesced Type: %2 Transferred %3 bytes", ::ToString(disk),
       TavWireQuiesceTypeName(quiescedType), bytesTransferred);
   Issue(cmd, "ReplicaSnapshot AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendFullSyncStart(const Tav_DiskUUID& disk, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor SendFullSyncStart");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_FULL_SYNC_START, sizeof(TavWireFullSyncStartRequest), 0,
                                           completion, payload);
   if (cmd == nullptr) {
      return;
   }
   std::memcpy(reinterpret_cast<TavWireFullSyncStartRequest*>(payload)->diskId, disk.id, TavWire::kIdSize);
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "FullSyncStart for disk %1", ::ToString(disk));
   Issue(cmd, "FullSyncStart AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendFullSyncComplete(const Tav_DiskUUID& disk, uint64_t bytesChecksummed,
                                                  uint64_t bytesTransferred, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE, "TavWireCommandExecutor SendFullSyncComplete");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, sizeof(TavWireFullSyncCompleteRequest),
                                           0, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* req = reinterpret_cast<TavWireFullSyncCompleteRequest*>(payload);
   std::memcpy(req->diskId, disk.id, TavWire::kIdSize);
   req->bytesChecksummed = bytesChecksummed;
   req->bytesTransferred = bytesTransferred;
   Log(L(), Kernix::Service::Logger::LEVEL_VERBOSE,
       "FullSyncComplete for disk %1. Checksummed %2 bytes, Transferred %3 bytes", ::ToString(disk), bytesChecksummed,
       bytesTransferred);
   Issue(cmd, "FullSyncComplete AsyncCommand failed", std::move(completion));
}
