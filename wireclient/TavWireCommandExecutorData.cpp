// Data commands of the command executor: updates, batches, checksums,
// allocation maps and file pieces. Update data is never copied: it travels
// as an extra buffer of the gathered write, and replies land straight in
// the caller's buffers.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "wireclient/TavWireCommandExecutor.h"

using Kernix::Ref;
using Kernix::Service::Log;

namespace {

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

} // namespace

// Joins the requests of one batch sent as separate updates: the batch's
// send completion runs after the last send notice, its completion after the
// last completion, with the first error.
class TavWireCommandExecutor::BatchSplitUpdate : public Kernix::ObjectImpl {
public:
   BatchSplitUpdate(uint32_t count, SendCompletion sent, Completion completion)
      : _pendingSends(count),
        _pendingCompletions(count),
        _sendCompletion(std::move(sent)),
        _completion(std::move(completion))
   {}

   void OnSent()
   {
      if (_pendingSends.fetch_sub(1) == 1 && _sendCompletion) {
         _sendCompletion();
      }
   }
   void OnComplete(TavError e)
   {
      if (e) {
         uint8_t expected = 0;
         if (_errorRecorded.compare_exchange_strong(expected, 1)) {
            _firstError = e;
         }
      }
      if (_pendingCompletions.fetch_sub(1) == 1) {
         _completion(_firstError);
      }
   }

private:
   std::atomic<uint8_t> _errorRecorded{0};
   TavError _firstError;
   std::atomic<uint32_t> _pendingSends;
   std::atomic<uint32_t> _pendingCompletions;
   SendCompletion _sendCompletion;
   Completion _completion;
};

void TavWireCommandExecutor::RefuseUpdate(SendCompletion& sent, Completion completion, TavError err)
{
   if (sent) {
      sent();
   }
   FinishCommand(std::move(completion), err, true);
}

void TavWireCommandExecutor::SendReplicaUpdate(const Tav_DiskUUID& disk, uint64_t offset, const uint8_t* data,
                                               uint64_t length, SendCompletion sent, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendReplicaUpdate");
   if (length > UINT32_MAX) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Update of %1 bytes at offset %2 does not fit one request", length, offset);
      RefuseUpdate(sent, std::move(completion), err);
      return;
   }
   uint8_t* payload = nullptr;
   AsyncCommand* cmd =
      PrepareAsyncCommand(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, sizeof(TavWireUpdateRequest), 0, completion, payload);
   if (cmd == nullptr) {
      // The send notice still comes first: the caller's data is free again.
      if (sent) {
         sent();
      }
      return;
   }
   auto* req = reinterpret_cast<TavWireUpdateRequest*>(payload);
   std::memcpy(req->diskId, disk.id, TavWire::kIdSize);
   req->offset = offset;
   req->dataLength = static_cast<uint32_t>(length);
   req->uncompressedLength = static_cast<uint32_t>(length);
   req->compressionType = kTavWireCompressionNone;
   req->previousDelta = -1;
   cmd->SetExtraCommandData(data, length);
   cmd->SetSendCompletion(std::move(sent));
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "UpdateRequest for disk %1. Offset: %2, Length: %3",
       ::ToString(disk), offset, length);
   Issue(cmd, "UpdateRequest AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendBatchReplicaUpdate(const Tav_DiskUUID& disk, const TavWireType::DiskBatchUpdate& batch,
                                                    SendCompletion sent, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendBatchReplicaUpdate for disk %1",
       ::ToString(disk));
   // Split or not, the caller counts the whole length as sent.
   if (batch.totalLength > UINT32_MAX) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Invalid length %1 for a batch update", batch.totalLength);
      RefuseUpdate(sent, std::move(completion), err);
      return;
   }
   if (!_batchUpdatesSupported) {
      SendSplitBatchReplicaUpdate(disk, batch, std::move(sent), std::move(completion));
      return;
   }
   if (batch.extentCount == 0 || batch.extentCount > TavWireType::kMaxBatchExtents) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Invalid extent count %1 for a batch update", batch.extentCount);
      RefuseUpdate(sent, std::move(completion), err);
      return;
   }
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE, sizeof(TavWireBatchUpdateRequest), 0,
                                           completion, payload);
   if (cmd == nullptr) {
      if (sent) {
         sent();
      }
      return;
   }
   auto* req = reinterpret_cast<TavWireBatchUpdateRequest*>(payload);
   std::memcpy(req->diskId, disk.id, TavWire::kIdSize);
   req->extentCount = static_cast<uint32_t>(batch.extentCount);
   req->dataLength = static_cast<uint32_t>(batch.totalLength);
   req->uncompressedLength = static_cast<uint32_t>(batch.totalLength);
   req->compressionType = kTavWireCompressionNone;
   for (uint64_t i = 0; i < batch.extentCount; ++i) {
      req->extents[i].offset = batch.extents[i].offset;
      req->extents[i].length = batch.extents[i].length;
   }
   cmd->SetExtraCommandData(batch.data, batch.totalLength);
   cmd->SetSendCompletion(std::move(sent));
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "BatchUpdateRequest for disk %1. Offset: %2, Length: %3, %4",
       ::ToString(disk), batch.extents[0].offset, batch.totalLength, batch.extentCount);
   Issue(cmd, "UpdateRequest AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendSplitBatchReplicaUpdate(const Tav_DiskUUID& disk,
                                                         const TavWireType::DiskBatchUpdate& batch, SendCompletion sent,
                                                         Completion completion)
{
   uint64_t count = std::min<uint64_t>(batch.extentCount, TavWireType::kMaxBatchExtents);
   if (count == 0) {
      // Nothing to send still completes, once, and not inside the call.
      if (sent) {
         sent();
      }
      FinishCommand(std::move(completion), TavError::NONE, true);
      return;
   }
   Ref<BatchSplitUpdate> join(
      new BatchSplitUpdate(static_cast<uint32_t>(count), std::move(sent), std::move(completion)));
   uint64_t remaining = batch.totalLength;
   const uint8_t* pos = batch.data;
   for (uint64_t i = 0; i < count; ++i) {
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(batch.extents[i].length, remaining));
      SendReplicaUpdate(
         disk, batch.extents[i].offset, pos, len, [join]() { join->OnSent(); },
         [join](TavError e) { join->OnComplete(e); });
      pos += len;
      remaining -= len;
   }
}

void TavWireCommandExecutor::SendReplicaChecksum(const Tav_DiskUUID& disk, uint64_t offset, uint32_t chunkSize,
                                                 uint32_t numChunks, Tav_DigestType digestType, uint8_t* reply,
                                                 uint64_t replyLength, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendReplicaChecksum");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM, sizeof(TavWireChecksumRequest),
                                           replyLength, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   cmd->SetExternalResponseBuffer(reply, replyLength);
   auto* req = reinterpret_cast<TavWireChecksumRequest*>(payload);
   std::memcpy(req->diskId, disk.id, TavWire::kIdSize);
   req->offset = offset;
   req->chunkSize = chunkSize;
   req->numChunks = numChunks;
   req->digestType = static_cast<uint32_t>(digestType);
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "ChecksumRequest for disk %1. Offset: %2, chunkSize: %3, numChunks: %4, DigestType: %5", ::ToString(disk),
       offset, chunkSize, numChunks, TavWireDigestTypeName(static_cast<uint32_t>(digestType)));
   Issue(cmd, "ChecksumRequest AsyncCommand failed", std::move(completion));
}

void TavWireCommandExecutor::SendReplicaGetAllocated(const Tav_DiskUUID& disk, uint64_t unused, uint64_t offset,
                                                     uint32_t chunkSize, uint32_t numChunks, Mirl_Vector* bits,
                                                     Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendReplicaGetAllocated");
   uint32_t nbits = static_cast<uint32_t>(Mirl_Length(bits));
   if (nbits < numChunks) {
      TavError err = TavError::New();
      err.Comment("Invalid BitVector for ReplicaGetAllocated");
      FinishCommand(std::move(completion), err, true);
      return;
   }
   uint32_t replySize = static_cast<uint32_t>((uint64_t{nbits} + 7) / 8);
   if (replySize == 0) {
      replySize = 1;
   }
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED, sizeof(TavWireGetAllocatedRequest),
                                           replySize, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   // The storage is whole 64-bit words; an empty vector has none, and its one
   // reply byte goes to a scratch byte the command owns.
   size_t storage = Mirl_StorageBytes(bits);
   if (storage >= replySize) {
      cmd->SetExternalResponseBuffer(Mirl_Storage(bits), replySize);
   }
   auto* req = reinterpret_cast<TavWireGetAllocatedRequest*>(payload);
   std::memcpy(req->diskId, disk.id, TavWire::kIdSize);
   req->unused = unused;
   req->offset = offset;
   req->chunkSize = chunkSize;
   req->numChunks = numChunks;
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "ReplicaGetAllocated for disk %1. Offset: %2, chunkSize: %3, numChunks: %4, bvLength: %5", ::ToString(disk),
       offset, chunkSize, numChunks, nbits);
   // Storage bits past the vector's length must stay clear.
   Issue(cmd, "ReplicaGetAllocated AsyncCommand failed", std::move(completion), [bits, nbits](AsyncCommand*) {
      if (nbits % 8 != 0 && Mirl_StorageBytes(bits) > 0) {
         uint8_t* bytes = static_cast<uint8_t*>(Mirl_Storage(bits));
         bytes[nbits / 8] &= static_cast<uint8_t>((1u << (nbits % 8)) - 1);
      }
      return TavError::NONE;
   });
}

void TavWireCommandExecutor::SendTransferFileWithChecksum(uint64_t instanceSequence, uint32_t fileType,
                                                          const std::string& fileName, uint64_t offset,
                                                          const uint8_t* data, uint64_t length, bool endOfFile,
                                                          Tav_DigestType digestType, const uint8_t* digest,
                                                          uint64_t digestLength, Completion completion)
{
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "TavWireCommandExecutor SendTransferFileWithChecksum");
   uint8_t* payload = nullptr;
   AsyncCommand* cmd = PrepareAsyncCommand(TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM,
                                           sizeof(TavWireTransferFileWithChecksumRequestEx), 0, completion, payload);
   if (cmd == nullptr) {
      return;
   }
   auto* req = reinterpret_cast<TavWireTransferFileWithChecksumRequestEx*>(payload);
   // A name of exactly 256 characters fills its field without a terminator.
   if (fileName.size() > TavWire::kFileNameSize) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Invalid identifier for FileTransfer '%1'", fileName);
      _commandManager->ReleaseCommand(cmd);
      FinishCommand(std::move(completion), err, true);
      return;
   }
   std::memcpy(req->fileName, fileName.data(), fileName.size());
   if (fileType > TavWireType::kFileOpaque) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Invalid file type for FileTransfer '%1'", "invalid");
      _commandManager->ReleaseCommand(cmd);
      FinishCommand(std::move(completion), err, true);
      return;
   }
   if (digestLength > UINT16_MAX || length > UINT32_MAX) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      err.Comment("Invalid lengths for FileTransfer '%1': digest %2, data %3", fileName, digestLength, length);
      _commandManager->ReleaseCommand(cmd);
      FinishCommand(std::move(completion), err, true);
      return;
   }
   req->instanceSequence = instanceSequence;
   req->fileType = fileType;
   req->endOfFile = endOfFile ? 1 : 0;
   req->offset = offset;
   req->dataLength = static_cast<uint32_t>(length);
   req->uncompressedLength = static_cast<uint32_t>(length);
   req->compressionType = kTavWireCompressionNone;
   req->digestType = static_cast<uint32_t>(digestType);
   req->extensionLength = static_cast<uint16_t>(digestLength);
   cmd->SetExtraHeaderData(digest, digestLength);
   cmd->SetExtraCommandData(data, length);
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
       "FileTransferRequest for file %1. FileType: %2, InstanceSeq: %3, EOF: %4, Offset: %5, Length: %6, DigestType: "
       "%7, "
       "DigestLen: %8",
       fileName, TavWireFileTypeName(fileType), instanceSequence, endOfFile, offset, length,
       TavWireDigestTypeName(static_cast<uint32_t>(digestType)), digestLength);
   Issue(cmd, "FileTransferRequest AsyncCommand failed", std::move(completion));
}
