/*
 * Provides the helpers that image code shares: names and paths, disk geometry keys, log text,
 * progress scaling and guards that act on an error when their scope ends. The name and path
 * helpers depend on their arguments alone, so code that creates a file and code that later looks
 * for it arrive at the same name. Failures come back as TavError, except in
 * GetIndependentImageDir, which throws on a wrong policy type.
 */
#include "server/image/ImageMgmt.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "platform/kernix/Exception.h"
#include "platform/kernix/File.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/core/NetworkListeners.h"
#include "server/image/ImageStorageServices.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"

namespace TavServer::ImageMgmt {

using Logger = Kernix::Service::Logger;

// Unlike KeyText this does not look at isNull, so the key should be a real one.
std::string MakeImageId(const std::string& name, const DbKey& key)
{
   return NetworkListeners::MakeKeyedObjectId(name.c_str(), static_cast<uint64_t>(key.value)) + ":1";
}

TagErrorWithDiskId::~TagErrorWithDiskId()
{
   if (_err && _id)
      _err.SetDiskID(*_id);
}

TagErrorWithGroupId::~TagErrorWithGroupId()
{
   if (_err && _id)
      _err.SetGroupID(*_id);
}

void AddDiskGeometryKeys(const DbDiskInstance& row, DescriptorKeys& keys)
{
   const std::pair<const char*, int32_t> values[] = {
      {"toolsVersion", row.toolsVersion},
      {"geometry.cylinders", row.cylinders},
      {"geometry.heads", row.heads},
      {"geometry.sectors", row.sectors},
      {"geometry.biosCylinders", row.biosCylinders},
      {"geometry.biosHeads", row.biosHeads},
      {"geometry.biosSectors", row.biosSectors},
   };
   // The cast makes a negative value print as its unsigned form: -1 becomes "4294967295".
   for (const auto& [key, value] : values)
      keys.emplace(key, std::to_string(static_cast<uint32_t>(value)));
}

Path DiskDirectory(const DbDiskInfo& disk) { return Path(disk.dsPath, disk.relPath); }

Path DiskInstancePath(const Path& directory, const DbDiskInstance& row) { return directory.Join(row.basename); }

// Copies each row's geometry into the descriptor of its disk's base instance, not of the row's own
// file. It stops at the first error, and rows handled before that keep their new descriptors.
TavError SetBaseDiskGeometry(DistDb& db, const std::vector<DbDiskInstance>& rows)
{
   for (const DbDiskInstance& row : rows) {
      DbDiskInfo disk;
      if (TavError err = db.GetDiskInfo(row.diskID, disk))
         return err.Comment("Failed to get disk info (diskID=%1)", TavMsgFmt(row.diskID));
      DbDiskInstance base;
      if (TavError err = db.GetDiskInstance(disk.baseInstanceKey, base))
         return err.Comment("Failed to get base instance (diskID=%1) (key=%2)", TavMsgFmt(row.diskID),
                            disk.baseInstanceKey.ToSql());
      DescriptorKeys keys;
      AddDiskGeometryKeys(row, keys);
      if (TavError err =
             ImageStorageServices::SetDiskDescriptorBatch(DiskInstancePath(DiskDirectory(disk), base), keys))
         return err;
   }
   return TavError::NONE;
}

namespace {

// A null key prints as 18446744073709551615, the largest 64-bit value, so it cannot be mistaken
// for key 0.
std::string KeyText(const DbKey& key)
{
   return key.isNull ? std::to_string(std::numeric_limits<uint64_t>::max())
                     : std::to_string(static_cast<uint64_t>(key.value));
}

const char* QuiescedText(int32_t type)
{
   switch (type) {
      case 0: return "none";
      case 1: return "uncommitted";
      case 2: return "application";
      case 3: return "filesystem";
      default: return "invalid";
   }
}

} // namespace

// An absent backing URI prints as "none", and the cookie only as yes or no, so its content stays
// out of the text.
std::string InstanceDiskToString(const DbDiskInstance& row)
{
   std::string head = Kernix::ASPrint(
      "InstanceDisk[key: %1, basename: %2, id: %3, parent: %4, child: %5, complete: %6, moveHelper: %7, bytes: %8, "
      "seconds: %9, ",
      KeyText(row.diskInstanceKey), row.basename, ::ToString(row.diskID), KeyText(row.parentInstanceKey),
      KeyText(row.childInstanceKey), row.isComplete ? 1 : 0, row.isDiskMoveHelper ? 1 : 0, row.transferBytes,
      row.transferSeconds);
   return Kernix::ASPrint("%1 qType: %2, toolsver: %3, deviceNode: %4, depth: %5, backing uri: %6, cookie: %7]", head,
                          QuiescedText(row.quiescedType), row.toolsVersion, row.deviceNode, row.depth,
                          row.backingObjectUri.value_or("none"), row.snapshotCookie ? "yes" : "no");
}

// Keeps letters and digits and sets the dashes anew, so "0123456789abcdef0123456789abcdef" and its
// dashed form both give "01234567-89ab-cdef-0123-456789abcdef". Case is kept, and the length is
// not checked.
std::string UuidText(const std::string& text)
{
   std::string out;
   size_t kept = 0;
   for (char c : text) {
      if (!std::isalnum(static_cast<unsigned char>(c)))
         continue;
      // Tested before the character is added, so a dash appears only if more text follows: eight
      // characters alone get none.
      if (kept == 8 || kept == 12 || kept == 16 || kept == 20)
         out += '-';
      out += c;
      ++kept;
   }
   return out;
}

Path GetIndependentImageDir(const DbGroupInfo& group, const std::string& label)
{
   const auto* policy = dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(group.retentionPolicy.get());
   if (!policy) {
      const Tav::Replica::RetentionPolicy* other = group.retentionPolicy.get();
      // The null test is needed because typeid on a dereferenced null pointer would itself throw;
      // void stands for a missing policy. For a present one typeid gives its actual derived type.
      Kernix::ThrowTypeMismatchException(typeid(Tav::Replica::IndependentRetentionPolicy),
                                         other ? typeid(*other) : typeid(void));
   }
   return Path(group.configDirDsPath, "PG-" + policy->providerUuid)
      .Join(UuidText(group.biosUuid.value_or(std::string())))
      .Join(label);
}

CleanupDirOnError::~CleanupDirOnError()
{
   // Without an error, or once disarmed, the directory stays.
   if (!_err || !_armed)
      return;
   Kernix::Ref<Kernix::System::File> dir(new Kernix::System::File(_directory));
   // A directory that does not exist counts as cleaned up. Any other failure is added to the error
   // already there and does not replace it. No call may come between the removal and the errno
   // test, as it could change errno.
   if (!dir->RemoveDirectory(true) && errno != ENOENT)
      _err.Comment("Cannot cleanup image directory: %1", std::string(std::strerror(errno)));
}

int FindConfigFileOfType(const std::vector<DbFileInfo>& files, int32_t type)
{
   for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].fileType == type)
         return static_cast<int>(i);
   }
   return -1;
}

// Maps one item's percentage onto the whole, with item counted from 0. Item 1 of 4 at 50 gives
// (100 + 50) / 4 = 37, and item 3 at 100 gives 100. A count of 0 passes percent through, which
// avoids a division by zero. The callback is captured by value, so the result may outlive the
// argument.
Progress ScaleProgress(const Progress& progress, int item, int count)
{
   return [progress, item, count](int percent) {
      if (!progress)
         return true;
      return progress(count > 0 ? (item * 100 + percent) / count : percent);
   };
}

Kernix::Ref<Tav::Replica::IdentSpec> MakeIdentSpec(const std::string& id, Tav::Replica::Location* location)
{
   Kernix::Ref<Tav::Replica::IdentSpec> spec(new Tav::Replica::IdentSpec());
   spec->id = id;
   spec->location = location;
   return spec;
}

Kernix::Ref<Tav::Replica::ConfigFileImage> MakeConfigFileImage(int32_t fileType, const std::string& name)
{
   static const char* const kTypes[] = {"config", "extendedConfig", "nvram"};
   Kernix::Ref<Tav::Replica::ConfigFileImage> image(new Tav::Replica::ConfigFileImage());
   // The range test guards the array index; type 3 and anything else outside 0 to 2 is reported as
   // "unknown".
   image->type = fileType >= 0 && fileType < 3 ? kTypes[fileType] : "unknown";
   image->baseFileName = name;
   return image;
}

std::string ImageDiskName(const Tav_DiskUUID& disk) { return "tavimagedisk." + ::ToString(disk) + ".zimg"; }

std::string PsfFileName(const Tav_DiskUUID& disk)
{
   // Exactly the longest result: 21 characters of prefix, at most 63 of id, 4 of suffix and the
   // terminator make 89. A change to the format must change this size too, or snprintf cuts off
   // the suffix.
   char name[89];
   std::snprintf(name, sizeof(name), "tav-persistent-state-%.63s.psf", ::ToString(disk).c_str());
   return name;
}

std::string PsfCleanupBatch(const DbKey& instanceKey) { return "psfCleanup_" + instanceKey.ToSql(); }

} // namespace TavServer::ImageMgmt
