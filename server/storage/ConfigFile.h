// ConfigFile: one configuration file of a group instance (the virtual
// machine's configuration, its extended configuration, its NVRAM or an
// opaque file). Each is a ReplicatedFile row of the group database, linked
// to the instances that contain it, and a plain file in the group's
// configuration directory named by the row's basename.
//
// Lifecycle of one file: created (row inserted, file opened create-safe) or
// reopened (row incomplete, file opened create) -> written piece by piece
// -> at the end-of-file piece closed and marked complete in the database.
// Pieces that arrive after completion are accepted and ignored.
//
// Threads: a file is written only by its group's request path, serialised
// by the group's request lock; the object itself takes no lock beyond its
// LocalFile's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/kernix/Object.h"
#include "server/core/Timestamp.h"
#include "server/db/DbRecords.h"
#include "server/storage/LocalFile.h"
#include "shared/Digest.h"
#include "shared/Path.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class DistDb;

namespace TavServer {

// "qcf", "qcfx", "nvram", "opaque", else "unknown".
const char* ConfigFileTypeName(uint32_t type);

class GroupState;

class ConfigFile : public virtual Kernix::Object {
public:
   // The group's corrected current time.
   using Clock = std::function<TavError(Timestamp&)>;

   // Records a new file of the instance and creates it. On failure no row
   // is left behind, unless removing it failed too (both errors are then
   // reported in one summary). checksum may be null.
   static TavError Create(DistDb& db, const Tav_UUID& groupId, const DbKey& instanceKey, uint32_t type,
                          const std::string& identifier, const Path& configDir, TavShared::Digest* checksum,
                          const Clock& clock, Kernix::Ref<ConfigFile>& out);

   // Detaches every file of an instance that is being pruned or removed; a
   // file no instance lists any more is deleted when scheduleCleanup is set.
   // At the first failure the later files stay attached, so the prune can be
   // repeated.
   static TavError PruneInstanceFiles(GroupState& group, const DbKey& instanceKey, bool scheduleCleanup);
   // Detaches one file (row) from the instance.
   static TavError RemoveInstanceFile(const Tav_UUID& groupId, const DbFileInfo& file, const DbKey& instanceKey,
                                      const Path& configDir, bool scheduleCleanup);

   virtual bool Matches(const DbKey& instanceKey, uint32_t type, const std::string& identifier) const = 0;
   // Writes one piece; the end-of-file piece closes the file and marks the
   // row complete (sizeBytes = offset + length), and sets `complete`.
   virtual TavError Write(const Tav_UUID& groupId, const FileWrite& piece, const Clock& clock, bool& complete) = 0;
   virtual Path GetPath() const = 0;

protected:
   ~ConfigFile() override = default;
};

class ConfigFileImpl : public Kernix::ObjectImpl, public ConfigFile {
public:
   bool Matches(const DbKey& instanceKey, uint32_t type, const std::string& identifier) const override;
   TavError Write(const Tav_UUID& groupId, const FileWrite& piece, const Clock& clock, bool& complete) override;
   Path GetPath() const override;

   bool IsComplete() const { return _complete; }
   const DbKey& FileKey() const { return _fileKey; }

protected:
   ConfigFileImpl(const DbFileInfo& row, const Path& path);
   ~ConfigFileImpl() override;

   DbKey _fileKey;
   DbKey _instanceKey;
   uint32_t _type;
   std::string _identifier;
   Kernix::Ref<LocalFile> _file;
   bool _complete;
   Timestamp _startTime;
};

class GenericConfigFileImpl : public ConfigFileImpl {
public:
   // Makes the object for an existing row; opens its file (create, or
   // create-safe when create is false) unless the row is complete. On
   // failure `out` is empty.
   static TavError Open(const DbFileInfo& row, const Path& configDir, Kernix::Ref<ConfigFile>& out, bool create = true);

private:
   using ConfigFileImpl::ConfigFileImpl;
};

} // namespace TavServer
