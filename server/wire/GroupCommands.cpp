#include "server/wire/GroupCommands.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernix/Logger.h"
#include "server/core/StatsEvents.h"
#include "server/storage/UpdateBuffer.h"
#include "server/wire/ConnectionAdmission.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/WireCommandContext.h"
#include "shared/Digest.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::MiscLog(); }

std::string IdText(const char* field) { return TavWire::FieldText(field, TavWire::kIdSize); }

// The record of a request, copied out of its command header.
template <class Record>
Record RecordOf(const TavWireRequest& req)
{
   Record rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   return rec;
}

// The entries that follow a record.
template <class Entry, class Record>
std::vector<Entry> EntriesAfter(const TavWireRequest& req, uint32_t count)
{
   std::vector<Entry> entries(count);
   if (count != 0) {
      std::memcpy(entries.data(), req.CommandHeader() + sizeof(Record), count * sizeof(Entry));
   }
   return entries;
}

// Every record that names a disk begins with its id.
const Tav_DiskUUID& DiskOf(const TavWireRequest& req)
{
   return *reinterpret_cast<const Tav_DiskUUID*>(req.CommandHeader());
}

void PostDiskEvent(const char* eventId, const std::string& groupId, const std::string& diskId, const TavError& err)
{
   StatsEvent ev;
   ev.Add("eventID", std::string(eventId));
   ev.Add("groupID", groupId);
   ev.Add("diskID", diskId);
   ev.Add("errorID", int64_t{err ? 1 : 0});
   StatsEvents::Post(ev);
}

} // namespace

void GroupCommands::GetServerState(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireGetServerStateRequest>(req);
   const std::vector<Tav_DiskUUID> asked = EntriesAfter<Tav_DiskUUID, TavWireGetServerStateRequest>(req, rec.diskCount);
   std::vector<Tav_DiskUUID> fullSync;
   TavWireGetServerStateResponse reply{};
   ConnectionAdmission& a = c.Admission();
   TavError err = a.Session()->GetServerState(a.TokenFor(req.Header()), rec.diskCount, asked.data(), fullSync,
                                              reply.lastInstanceAge, reply.currentInstanceAge);
   if (err) {
      c.SendResponse(req.Header(), err);
      return;
   }
   reply.diskCount = static_cast<uint32_t>(fullSync.size());
   std::vector<uint8_t> body(sizeof(reply) + fullSync.size() * sizeof(Tav_DiskUUID));
   std::memcpy(body.data(), &reply, sizeof(reply));
   if (!fullSync.empty()) {
      std::memcpy(body.data() + sizeof(reply), fullSync.data(), fullSync.size() * sizeof(Tav_DiskUUID));
   }
   c.SendResponse(req.Header(), TavError::NONE, body.data(), static_cast<uint32_t>(body.size()));
}

void GroupCommands::ReplicaStart(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireReplicaStartRequest>(req);
   const std::vector<TavWireReplicaStartDisk> disks =
      EntriesAfter<TavWireReplicaStartDisk, TavWireReplicaStartRequest>(req, rec.diskCount);
   const std::string label = IdText(rec.instanceLabel);
   ConnectionAdmission& a = c.Admission();
   const bool hasSequence = TavWire::InstanceSequenceTrusted(a.VersionWord());
   TavError err = a.Session()->StartInstance(a.TokenFor(req.Header()), label, hasSequence, rec.instanceSequence,
                                             rec.numFiles, rec.diskCount, disks.data());
   const std::string groupId = a.GroupId();
   for (const auto& d : disks) {
      PostDiskEvent("deltaSyncStart", groupId, IdText(d.diskId), err);
   }
   c.SendResponse(req.Header(), err);
}

void GroupCommands::ReplicaSnapshot(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireReplicaSnapshotRequest>(req);
   ConnectionAdmission& a = c.Admission();
   TavError err =
      a.Session()->CompleteInstanceDisk(a.TokenFor(req.Header()), DiskOf(req), rec.quiescedType, rec.bytesTransferred);
   c.SendResponse(req.Header(), err);
}

void GroupCommands::Checksum(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireChecksumRequest>(req);
   if (rec.digestType != TAV_DIGEST_MD5 && rec.digestType != TAV_DIGEST_SHA512) {
      c.SendResponse(req.Header(), TavError::New().Comment("Invalid value for digestType %1", rec.digestType));
      return;
   }
   ConnectionAdmission& a = c.Admission();
   const Kernix::Ref<GroupClientHandler> session = a.Session();
   std::vector<uint8_t> digests;
   TavError err = GroupClientHandler::IssueAndWait(1, [&](uint32_t, TargetDisk::Callback cb) {
      return session->ChecksumDisk(a.TokenFor(req.Header()), DiskOf(req), rec.offset, rec.chunkSize, rec.numChunks,
                                   static_cast<Tav_DigestType>(rec.digestType),
                                   [&digests, cb = std::move(cb)](TavError e, std::vector<uint8_t> d) {
                                      digests = std::move(d);
                                      cb(e);
                                   });
   });
   c.SendResponse(req.Header(), err, digests.data(), err ? 0 : static_cast<uint32_t>(digests.size()));
}

void GroupCommands::GetAllocated(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireGetAllocatedRequest>(req);
   const uint64_t bitmapBytes = (uint64_t{rec.numChunks} + 7) / 8;
   // The count comes from the peer: a bitmap larger than any answer may be
   // is refused before it is allocated.
   std::unique_ptr<Mirl_Vector, void (*)(Mirl_Vector*)> bits(
      bitmapBytes <= TavWire::kMaxReplyLength ? Mirl_Alloc(rec.numChunks) : nullptr, Mirl_Free);
   TavError err = bits ? TavError::NONE
                       : TavError::NewErrno(ENOMEM).Comment("Unable to allocate bit vector (%1 bits)", rec.numChunks);
   if (!err) {
      ConnectionAdmission& a = c.Admission();
      const Kernix::Ref<GroupClientHandler> session = a.Session();
      err = GroupClientHandler::IssueAndWait(1, [&](uint32_t, TargetDisk::Callback cb) {
         return session->GetAllocatedBlocks(a.TokenFor(req.Header()), DiskOf(req), rec.offset, rec.chunkSize,
                                            rec.numChunks, bits.get(), std::move(cb));
      });
   }
   // Bit n of the reply is chunk n, in byte n / 8 (the vector's words are
   // little-endian), so the vector's storage is sent as it stands.
   const uint8_t* body = err ? nullptr : static_cast<const uint8_t*>(Mirl_Storage(bits.get()));
   c.SendResponse(req.Header(), err, body, err ? 0 : static_cast<uint32_t>(bitmapBytes));
}

void GroupCommands::FullSyncStart(Context& c, TavWireRequest& req)
{
   ConnectionAdmission& a = c.Admission();
   TavError err = a.Session()->StartFullSync(a.TokenFor(req.Header()), DiskOf(req));
   PostDiskEvent("fullSyncStart", a.GroupId(), IdText(reinterpret_cast<const char*>(req.CommandHeader())), err);
   c.SendResponse(req.Header(), err);
}

void GroupCommands::FullSyncComplete(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireFullSyncCompleteRequest>(req);
   ConnectionAdmission& a = c.Admission();
   c.SendResponse(req.Header(), a.Session()->CompleteFullSync(a.TokenFor(req.Header()), DiskOf(req),
                                                              rec.bytesChecksummed, rec.bytesTransferred));
}

void GroupCommands::UpdateGeneration(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireUpdateGenerationRequest>(req);
   ConnectionAdmission& a = c.Admission();
   c.SendResponse(req.Header(), a.Session()->UpdateDiskGenerations(a.TokenFor(req.Header()), rec.generation));
}

void GroupCommands::ExtendDisk(Context& c, TavWireRequest& req)
{
   const auto rec = RecordOf<TavWireExtendDiskRequest>(req);
   const std::vector<TavWireExtendDiskEntry> entries =
      EntriesAfter<TavWireExtendDiskEntry, TavWireExtendDiskRequest>(req, rec.diskCount);
   ConnectionAdmission& a = c.Admission();
   TavError err = a.Session()->ExtendDisks(a.TokenFor(req.Header()), rec.diskCount, entries.data());
   TavErrorCode::ErrNum code;
   if (err.GetTavCode(code) &&
       (code == TavErrorCode::GroupHasImage || code == TavErrorCode::TaskInProgress ||
        code == TavErrorCode::InsufficientSpace || code == TavErrorCode::GroupHasPromotedInstance)) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_WARNING, "Converting error (%1) to generic wire error",
                           err.GetBody()->GetCodeString());
      err = TavError::NewTav(TavErrorCode::OperationFailed);
   }
   c.SendResponse(req.Header(), err);
}

void GroupCommands::TransferFile(Context& c, TavWireRequest& req)
{
   const uint32_t cmd = req.Command();
   const bool withChecksum = cmd == TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM;
   TavWireTransferFileWithChecksumRequest rec{};
   std::memcpy(&rec, req.CommandHeader(),
               withChecksum ? sizeof(TavWireTransferFileWithChecksumRequest) : sizeof(TavWireTransferFileRequest));
   ConnectionAdmission& a = c.Admission();
   Kernix::Ref<TavShared::Digest> digest;
   if (withChecksum) {
      const bool extended = a.Peer().digestExtension;
      const auto header = req.Header();
      auto refuse = [&](const char* what) {
         TavError err = TavError::NewTav(TavErrorCode::InvalidChecksum);
         err.Comment(what, TavWireCommandName(cmd), header.commandId, header.sessionId, rec.digestType);
         c.SendResponse(header, err);
      };
      if (rec.digestType > TAV_DIGEST_SHA512) {
         refuse("Request (Command=%1) (CommandId=%2) (SessionId=%3) has unknown checksum digest: %4");
         return;
      }
      if (!extended && rec.digestType == TAV_DIGEST_SHA512) {
         refuse("Request (Command=%1) (CommandId=%2) (SessionId=%3) has unexpected checksum digest: %4");
         return;
      }
      if (rec.digestType != TAV_DIGEST_NONE) {
         const uint8_t* raw = extended ? req.CommandHeader() + sizeof(TavWireTransferFileWithChecksumRequest)
                                       : reinterpret_cast<const uint8_t*>(rec.digest);
         const uint32_t rawLength = extended ? req.ExtensionSize() : sizeof(rec.digest);
         if (!TavShared::Digest::CreateDigest(static_cast<Tav_DigestType>(rec.digestType), raw, rawLength, digest)) {
            refuse("Request (Command=%1) (CommandId=%2) (SessionId=%3) has unexpected checksum digest: %4");
            return;
         }
      }
   }
   FileUpdateBuffer buffer(req.Payload(), rec.offset, req.IoSize(), rec.instanceSequence, rec.fileType,
                           TavWire::FieldText(rec.fileName, sizeof(rec.fileName)), rec.endOfFile != 0,
                           [&req] { req.ReleasePayload(); });
   c.SendResponse(req.Header(), a.Session()->TransferFile(a.TokenFor(req.Header()), digest.get(), buffer));
}

void GroupCommands::BadChecksum(Context& c, TavWireRequest& req)
{
   TavError err = TavError::NewTav(TavErrorCode::InvalidChecksum);
   err.Comment("Request (Command=%1) (CommandId=%2) (SessionId=%3) had invalid checksum (received: %4 vs "
               "calculated: %5) ",
               TavWireCommandName(req.Command()), req.Header().commandId, req.Header().sessionId, req.ReceivedCrc(),
               req.ComputedCrc());
   c.SendResponse(req.Header(), err);
}

} // namespace TavServer
