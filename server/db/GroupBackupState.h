// GroupBackupState: everything a group's recovery file is built from, read
// from the group database in one go; and the group-state readers that serve
// both the backed-up write path and the reads of a DistDb handle.
//
// Readers take their engine through a HelperContainer. Each runs one select
// with the given transaction flag; the first failure is returned. A state
// lives for one write (or one DistDb::SelectGroupState call).
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "server/db/DbRecords.h"
#include "server/db/DistDb.h"
#include "server/db/HelperContainer.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

class GroupBackupState : public Kernix::ObjectImpl {
public:
   DbGroupInfo group;
   std::vector<DbGroupInstance> instances;
   std::vector<std::vector<DbDiskInstance>> diskInstancesByInstance;
   std::vector<std::vector<DbFileInfo>> filesByInstance;
   std::vector<bool> instanceHasImage;
   std::vector<DbGroupImage> images;
   std::string opInProgress;
   DbKey ctiInstanceKey;
   std::vector<DbDiskInfo> disks;
   std::vector<std::vector<DbDiskInstance>> diskInstancesByDisk;
};

TavError SelectGroupStateInternal(const HelperContainer& c, const Tav_UUID& group, Kernix::Ref<GroupBackupState>& out,
                                  bool transaction);

TavError SelectGroupInstances(const HelperContainer& c, const Tav_UUID& group, const DbInstanceFilter& filter,
                              std::vector<DbGroupInstance>& out, bool transaction);
TavError SelectInstanceFiles(const HelperContainer& c, const DbKey& gik, std::vector<DbFileInfo>& out,
                             bool transaction);
TavError SelectGroupDisks(const HelperContainer& c, const Tav_UUID& group, std::vector<DbDiskInfo>& out,
                          bool transaction);
TavError SelectDiskInstancesForGroupInstance(const HelperContainer& c, const DbKey& gik,
                                             std::vector<DbDiskInstance>& out, bool transaction);
TavError SelectDiskInstancesForDisk(const HelperContainer& c, const DbDiskInfo& disk, std::vector<DbDiskInstance>& out,
                                    bool transaction);

// Single-row group-state readers.
TavError SelectGroupInfo(const HelperContainer& c, const Tav_UUID& group, DbGroupInfo& out, bool transaction = true);
TavError SelectGroupIdByGroupInstanceKey(const HelperContainer& c, const DbKey& gik, Tav_UUID& out);
TavError SelectGroupIdByDiskId(const HelperContainer& c, const Tav_DiskUUID& disk, Tav_UUID& out);
TavError SelectGroupIdByDiskInstanceKey(const HelperContainer& c, const DbKey& dik, Tav_UUID& out);
TavError SelectGroupImage(const HelperContainer& c, const DbKey& gik, DbGroupImage& out, bool transaction = true);
TavError SelectOpInProgress(const HelperContainer& c, const Tav_UUID& group, std::string& op, bool transaction = true);
TavError SelectPreparingCtiOp(const HelperContainer& c, const Tav_UUID& group, DbKey& gik, bool transaction = true);
TavError SelectOpInProgressByOp(const HelperContainer& c, const Tav_UUID& group, const std::string& op, DbKey& gik,
                                bool transaction = true);

// Identifier literals.
inline std::string QuoteGroupId(const Tav_UUID& g) { return DbSql::QuoteId(::ToString(g)); }
inline std::string QuoteDiskId(const Tav_DiskUUID& d) { return DbSql::QuoteId(::ToString(d)); }
