/*
 * Loads a recovery file into a dictionary and decides whether its header can be used and whether
 * it belongs to the group being recovered. LoadRecoveryFile bounds the size and builds the
 * TavDict; InitReader then fills the RecoveryReader with version, creation time, form and policy.
 * AtLeast, HasChecksum and GetRelativeTime depend on those fields, so InitReader must run before
 * them. CheckReaderGroupInfo compares the header with the database's record and may load a second
 * file from a move destination. CheckRecoveryChecksum compares the loaded entries with the stored
 * checksum.
 */
#include "server/image/RecoveryLog.h"
#include "server/image/RecoveryReader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/image/BackupRecoveryUtil.h"
#include "server/image/RecoveryFileFormat.h"
#include "server/storage/LocalFile.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "types/TavReplica.h"

using Kernix::Service::Logger;

namespace TavServer::GroupRecovery {

namespace {

using RecoveryLogging::Log;
namespace Rf = RecoveryFileFormat;

TavError Mismatch() { return TavError::NewTav(TavErrorCode::RecoveryFileMismatch); }

// A null policy casts to null, so a group or file without a policy counts as not independent.
bool IsIndependent(const RetentionPolicyRef& policy)
{
   return dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(policy.get()) != nullptr;
}

const char* const kRequiredKeys[] = {Rf::Group::kId, Rf::Group::kVms, Rf::kStateComplete, Rf::kStateCreated};

// Where in the file (size bytes) the byte at offset lies: the entry of its
// line, or the one before it.
std::string LineAt(const char* text, size_t size, size_t offset)
{
   // Take the line 'a = 1' followed by a line 'b = ' that ends in a zero byte: the offset falls in
   // the second line, and the answer is "in the entry of key 'b'". If the second line holds just
   // the zero byte, it has no ' = ', so the loop steps back one line and answers "after the entry
   // of key 'a'".
   size_t begin = offset, end = offset;
   while (begin > 0 && text[begin - 1] != '\n') {
      --begin;
   }
   while (end < size && text[end] != '\n') {
      ++end;
   }
   for (bool first = true;; first = false) {
      std::string line;
      for (size_t i = begin; i < end; ++i) {
         line += text[i] == '\0' ? std::string("\\0") : std::string(1, text[i]);
      }
      const size_t eq = line.find(" = ");
      if (eq != std::string::npos) {
         return (first ? "in the entry of key '" : "after the entry of key '") +
                line.substr(0, std::min<size_t>(eq, 64)) + "'";
      }
      if (begin == 0) {
         return "before any entry";
      }
      end = begin - 1;
      begin = end;
      while (begin > 0 && text[begin - 1] != '\n') {
         --begin;
      }
   }
}

} // namespace

bool RecoveryReader::IndependentPolicy() const { return IsIndependent(retentionPolicy); }

// Compares major, minor and patch in that order, a lower part counting only when those above it
// are equal: 1.18.0 has no checksum, 1.18.1 and 1.19.0 have one.
bool RecoveryReader::HasChecksum() const
{
   return versionMajor > 1 ||
          (versionMajor == 1 && (versionMinor > Rf::kChecksumMinor ||
                                 (versionMinor == Rf::kChecksumMinor && versionPatch >= Rf::kChecksumPatch)));
}

// Ages count back from created, which InitReader may have moved to this server's clock. With
// created at 1700000000 an age of 3600 gives 1699996400; an age of 800000000 gives 900000000,
// which is before 2000 and refused. On failure out is left as it was.
TavError RecoveryReader::GetRelativeTime(const std::string& key, Timestamp& out) const
{
   int64_t age = 0;
   TavError err = dict->GetInt64(key, age);
   if (err) {
      return err;
   }
   int64_t seconds = 0;
   // The overflow test has to come first, since a wrapped result could fall inside the allowed
   // range by chance.
   if (__builtin_sub_overflow(created.seconds, age, &seconds) || seconds < kEarliestTime || seconds > kLatestTime) {
      return TavError::New().Comment("Age %1 at '%2' gives no time between 2000 and 2200 (file written at %3).", age,
                                     key, created.seconds);
   }
   out = Timestamp(seconds, created.adjustment);
   return TavError::NONE;
}

TavError LoadRecoveryFile(const Path& path, bool moveDestination, Kernix::Ref<TavDict>& out)
{
   Kernix::Ref<LocalFile> file(new LocalFile(path));
   TavError err = file->Open();
   if (err) {
      return err;
   }
   uint64_t size = file->GetCachedSize();
   if (size > kMaxRecoveryFileSize) {
      err = TavError::New().Comment("Recovery file too big.  More than %1 bytes.", kMaxRecoveryFileSize);
   }
   std::unique_ptr<char[]> buf;
   if (!err) {
      // One byte more than the file, for the terminator that strlen and the parsing of a plain
      // char pointer need. The nothrow form turns a failed allocation into an error, so the close
      // at the end still runs.
      buf.reset(new (std::nothrow) char[size + 1]);
      if (!buf) {
         err = TavError::New().Comment("Failed to allocate memory for reading recovery file.");
      }
   }
   if (!err && size > 0) {
      err = file->Read(0, reinterpret_cast<uint8_t*>(buf.get()), size);
      err.Comment("Error reading recovery file.");
   }
   if (!err) {
      Log(moveDestination ? Logger::LEVEL_INFO : Logger::LEVEL_TRIVIA, "Read %1 bytes out of saved state file.", size);
      buf[size] = '\0';
      // strlen stops at the first zero byte: a 100-byte file with one at offset 40 gives 40. The
      // group's own file is then refused; at a move destination the first 40 bytes are still
      // parsed.
      size_t len = std::strlen(buf.get());
      if (len != size) {
         Log(Logger::LEVEL_WARNING, "Recovery string %1 bytes, not %2", len, size);
         // The writer escapes every control character: a zero byte is
         // damage, and whatever follows it would be lost unseen.
         if (!moveDestination) {
            err = TavError::New().Comment("Recovery file holds a zero byte at offset %1 (%2)", len,
                                          LineAt(buf.get(), size, len));
         }
      }
      if (moveDestination) {
         Log(Logger::LEVEL_INFO, "Recovery file contents %1, contents %2.", buf.get(), buf.get());
      }
   }
   if (!err) {
      err = TavDict::Create(buf.get(), out, moveDestination ? TavDict::Reading::kLenient : TavDict::Reading::kStrict);
      if (err) {
         Log(Logger::LEVEL_VERBOSE, "Failed to create dictionary. Recovery string is %1, file size is %2", buf.get(),
             size);
         err.Comment("Failed to put recovery file content in a dictionary.");
      }
   }
   // The entries have been parsed from memory by now, so a failing close is logged and does not
   // change the result.
   file->Close().Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
   return err;
}

TavError CheckRequiredKeys(const RecoveryReader& reader)
{
   for (const char* key : kRequiredKeys) {
      if (!reader.dict->IsDefined(key)) {
         return TavError::New().Comment("Key '%1' is a required header key.  Invalid recovery file.", key);
      }
   }
   return TavError::NONE;
}

TavError CheckRecoveryVersion(RecoveryReader& reader)
{
   TavErrorSet errs;
   errs.Append(reader.dict->GetInt(Rf::kStateVersionMajor, reader.versionMajor));
   errs.Append(reader.dict->GetInt(Rf::kStateVersionMinor, reader.versionMinor));
   errs.Append(reader.dict->GetInt(Rf::kStateVersionPatch, reader.versionPatch));
   if (!errs.Empty()) {
      return errs.SummaryError();
   }
   // The major must match and the minor must lie within the supported range, but a newer patch is
   // let through; it is logged below when the minor is also the newest.
   if (reader.versionMajor != Rf::kVersionMajor || reader.versionMinor < Rf::kOldestMinor ||
       reader.versionMinor > Rf::kVersionMinor || reader.versionPatch < 0) {
      std::string range = Kernix::ASPrint("%1.%2.%3 to %4.%5.%6", Rf::kVersionMajor, Rf::kOldestMinor, 0,
                                          Rf::kVersionMajor, Rf::kVersionMinor, Rf::kVersionPatch);
      return TavError::New().Comment("Unexpected (unsupported) recovery state version %1.%2.%3 (expecting %4) ",
                                     reader.versionMajor, reader.versionMinor, reader.versionPatch, range);
   }
   if (reader.versionMinor == Rf::kVersionMinor && reader.versionPatch > Rf::kVersionPatch) {
      Log(Logger::LEVEL_INFO, "Unexpected recovery state version patch level in state file (%1, expecting %2)",
          reader.versionPatch, Rf::kVersionPatch);
   }
   return TavError::NONE;
}

TavError InitReader(RecoveryReader& reader)
{
   TavError err = CheckRequiredKeys(reader);
   if (err) {
      return err;
   }
   // The version has to be read before AtLeast is asked below: on the initial 0.0.0 it would
   // answer false, and the mode and the policy would be skipped.
   err = CheckRecoveryVersion(reader);
   if (err) {
      return err;
   }
   Log(Logger::LEVEL_VERBOSE, "Finished basic sanity checks of recovery state.");
   err = reader.dict->GetInt64(Rf::kStateCreated, reader.createdValue);
   if (err) {
      return err;
   }
   if (reader.createdValue < kEarliestTime || reader.createdValue > kLatestTime) {
      return TavError::New().Comment("Value %1 at 'state.created' is no time between 2000 and 2200.",
                                     reader.createdValue);
   }
   Kernix::Ref<TimestampState> clock = TavTimeUtil::CreateDefaultTimestampState();
   reader.created = Timestamp::FromSeconds(reader.createdValue, *clock);
   Log(Logger::LEVEL_VERBOSE, "state.created is %1 (%2)", reader.createdValue,
       Timestamp::ToCorrectedString(reader.created, clock.get()));
   Timestamp now = TavTimeUtil::Now(*clock);
   // Only created moves to now; createdValue keeps the stored number. If the file says 1700000100
   // and this clock 1700000000, an age of 60 gives 1699999940 instead of a time still to come, and
   // the distances between times given as ages stay the same.
   if (reader.created.Internal() > now.Internal()) {
      Log(Logger::LEVEL_WARNING,
          "state.created is in the future, assuming the other server's clock is %1 seconds in the future.",
          reader.created.Internal() - now.Internal());
      reader.created = now;
   }

   reader.backupMode = false;
   if (reader.AtLeast(15)) {
      int32_t mode = 0;
      err = reader.dict->GetInt(Rf::kStateBackupMode, mode);
      // A damaged flag must not pass for the reduced form: reading a full
      // file so would drop what only the full form holds.
      if (!err && mode != 0 && mode != 1) {
         err = TavError::New().Comment("Value %1 at 'state.backupmode' is neither 0 nor 1.", mode);
      }
      if (err) {
         return err.Comment("Error reading 'state.backupmode' from recovery file.");
      }
      reader.backupMode = mode == 1;
   }
   // Below 1.6 the policy is not looked for and stays as the reader had it, which after
   // construction is none.
   if (reader.AtLeast(6)) {
      std::string text;
      err = reader.dict->GetString(Rf::Group::kRetentionPolicy, text);
      if (err) {
         return err.Comment("Error reading 'group.retentionPolicy' from recovery file.");
      }
      // A text that does not parse must not become "no policy": the next
      // prune would then drop every instance the policy keeps.
      err = ParseRetentionPolicy(text, reader.retentionPolicy);
      if (!err) {
         err = ValidateRetentionPolicy(reader.retentionPolicy);
      }
      if (err) {
         return err.Comment("Error reading 'group.retentionPolicy' from recovery file.");
      }
   }
   return TavError::NONE;
}

TavError CheckReaderGroupInfo(const RecoveryReader& reader, const DbGroupInfo& group)
{
   Log(Logger::LEVEL_INFO, "Parsing group recovery state");
   // Compares the kind of policy alone; two policies of one kind with different settings pass.
   if (reader.AtLeast(6) && IsIndependent(group.retentionPolicy) != reader.IndependentPolicy()) {
      return Mismatch().Comment("'group.retentionPolicy' expected to be 'independent-instances-policy'!");
   }
   Tav_UUID fileId{};
   TavError err = reader.dict->GetGroupId(Rf::Group::kId, fileId);
   if (err) {
      return err;
   }
   if (!(fileId == group.groupID)) {
      return Mismatch().Comment("'group.id' mismatch (saw %1, expected %2)!", TavMsgFmt(fileId),
                                TavMsgFmt(group.groupID));
   }
   int32_t vms = 0;
   err = reader.dict->GetInt(Rf::Group::kVms, vms);
   if (err) {
      return err;
   }
   if (vms != 1) {
      return Mismatch().Comment("Unsupported 'group.vms' count (%1), expected 1", vms).SetGroupID(fileId);
   }
   Tav_UUID vmId{};
   err = reader.dict->GetGroupId(Rf::Group::kVm0Id, vmId);
   if (err) {
      return err;
   }
   if (!(vmId == group.groupID)) {
      return Mismatch()
         .Comment("vm.0.id mismatch (saw %1, expected %2)!", TavMsgFmt(vmId), TavMsgFmt(group.groupID))
         .SetGroupID(vmId);
   }
   Path fileDir;
   err = reader.dict->GetPath(Rf::Group::kConfigDir, fileDir);
   if (err) {
      return err;
   }
   Path dbDir(group.configDirDsPath, group.configDirRelPath);
   if (fileDir != dbDir) {
      return Mismatch()
         .Comment("Group/VM configDir path mismatch (Got %1, expected %2)", TavMsgFmt(fileDir), TavMsgFmt(dbDir))
         .SetGroupID(fileId);
   }
   if (!reader.backupMode) {
      return TavError::NONE;
   }

   std::string moveDs, moveRel, status;
   TavErrorSet errs;
   const std::string movePathKey = Rf::Group::kMovePath;
   errs.Append(reader.dict->GetString(movePathKey + TavDict::kDatastoreSuffix, moveDs));
   errs.Append(reader.dict->GetString(movePathKey + TavDict::kRelPathSuffix, moveRel));
   errs.Append(reader.dict->GetString(Rf::Group::kLastMoveTaskStatus, status));
   if (!errs.Empty()) {
      return errs.SummaryError();
   }
   // The destination matters only while a move is under way; with another status or an empty
   // datastore the checks so far decide.
   if (status != "ongoing" || moveDs.empty()) {
      return TavError::NONE;
   }
   Path movePath(moveDs, moveRel);
   if (!movePath.IsValid()) {
      return movePath.GetError().Comment("Invalid movePath for group %1.", TavMsgFmt(group.groupID));
   }
   Path destination = movePath.Join(RecoveryFileName(group.groupID));
   Log(Logger::LEVEL_VERBOSE, "Checking existence of file %1 for group %2.", TavMsgFmt(destination),
       TavMsgFmt(group.groupID));
   {
      // The probe asks whether the group's file has reached the destination. Any open error counts
      // as no, is logged, and lets recovery go on from the file already loaded. The scope drops
      // the probe before the same path is opened again.
      Kernix::Ref<LocalFile> probe(new LocalFile(destination));
      err = probe->Open();
      probe->Close().Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
      if (err) {
         err.Comment("Error opening moved recovery file %1, (groupID=%2)", TavMsgFmt(destination),
                     TavMsgFmt(group.groupID))
            .Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
         return TavError::NONE;
      }
   }
   Kernix::Ref<TavDict> moved;
   // A file that opens but cannot be loaded refuses the recovery, whereas one that loads and then
   // fails InitReader is logged and passed over.
   err = LoadRecoveryFile(destination, true, moved);
   if (err) {
      return err;
   }
   RecoveryReader second(moved);
   err = InitReader(second);
   if (err) {
      err.Comment("Error checking existence of file %1 for group %2.", TavMsgFmt(destination), TavMsgFmt(group.groupID))
         .Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
      return TavError::NONE;
   }
   Path movedDir;
   // A usable header at the destination refuses the recovery whatever these two reads give. They
   // serve the message and the error's group id, so their failures are just logged.
   moved->GetPath(Rf::Group::kConfigDir, movedDir).Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
   Tav_UUID movedId{};
   moved->GetGroupId(Rf::Group::kId, movedId).Ignored(TavLogger::RecoverLog(), Logger::LEVEL_INFO);
   return Mismatch()
      .Comment("VM configDir path mismatch (Got %1, expected %2)", TavMsgFmt(movedDir), TavMsgFmt(movePath))
      .SetGroupID(movedId);
}

// Meant to run after the body has been read, so that a value of the wrong type is reported by its
// key before the checksum speaks for the file as a whole.
TavError CheckRecoveryChecksum(const RecoveryReader& reader)
{
   if (!reader.HasChecksum()) {
      return TavError::NONE;
   }
   std::string text;
   TavError err = reader.dict->GetString(Rf::kStateChecksum, text);
   if (err) {
      return err.Comment("Error reading 'state.checksum' from recovery file.");
   }
   // The checksum's own entry is left out, since it cannot cover itself, and the 'state.complete'
   // entry with it; neither affects the sum.
   const uint32_t computed = reader.dict->LoadedChecksum({Rf::kStateChecksum, Rf::kStateComplete});
   // Compared as text, so the stored form must match ChecksumText exactly. The message quotes at
   // most 16 characters of it, as a damaged value may be much longer.
   if (text != Rf::ChecksumText(computed)) {
      return TavError::New().Comment(
         "Recovery file entries do not match 'state.checksum' (%1, the entries give %2): the file was changed or "
         "damaged after it was written.",
         text.substr(0, 16), Rf::ChecksumText(computed));
   }
   return TavError::NONE;
}

} // namespace TavServer::GroupRecovery
