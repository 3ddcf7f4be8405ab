// BackupRecoveryUtil: builds a group's recovery file, the key = value text
// copy of what the group database holds about the group, from which the
// group's rows are rebuilt when the database is lost.
//
// Two forms, told apart by "state.backupmode":
//  - full (1): every row the database holds, unfinished instances, disk
//    instances off the chain, phases, move state and the operation in
//    progress included; building it never refuses a group;
//  - reduced (0): finished instances and the disks' chains only; a group with
//    partially pruned or unfinished instances is refused unless `allow`.
// Keys and comments are written in one fixed order (readers of older
// servers rely on it). Times of instances and files are written as their
// age in seconds before "state.created".
//
// A failed build leaves a half-filled writer, which the caller drops: no
// file is ever written from it.
//
// Threads: plain functions; one writer per call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/core/Timestamp.h"
#include "server/db/GroupBackupState.h"
#include "server/image/TavDict.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

// "tavgrp.<group>.txt" for an empty suffix, else "tavgrp_<group>.<suffix>.txt".
std::string RecoveryFileName(const Tav_UUID& group, const std::string& suffix = "");
// The name in the row's configuration directory; an invalid directory gives
// that invalid path.
Path RecoveryFilePath(const DbGroupInfo& group, const std::string& suffix = "");

} // namespace TavServer

namespace BackupRecoveryUtil {

// Whether the operation in progress is a step of preparing or finalizing a
// changed-block-tracking instance.
bool IsCtiStep(const std::string& op);

// Fills `dict` (a writer) with the whole file. `clock` gives the writing
// moment and the adjustment of "state.created".
TavError BuildRecoveryDict(const GroupBackupState& state, TimestampState& clock, bool full, TavServer::TavDict& dict,
                           bool allow);

// The sections, in the order the builder writes them.
TavError PopulateMeta(TavServer::TavDict& dict, int64_t created, bool full);
TavError PopulateGroup(TavServer::TavDict& dict, const DbGroupInfo& group, bool full);
TavError PopulateVms(TavServer::TavDict& dict, const DbGroupInfo& group);
TavError PopulateInstance(TavServer::TavDict& dict, const DbGroupInstance& instance, const Timestamp& now, size_t n,
                          bool full);
TavError PopulateInstanceDisks(TavServer::TavDict& dict, const std::vector<DbDiskInstance>& diskInstances, size_t n);
TavError PopulateFiles(TavServer::TavDict& dict, const DbGroupInfo& group, const std::vector<DbFileInfo>& files,
                       const Timestamp& now, size_t n, bool full);
TavError PopulateFile(TavServer::TavDict& dict, const DbGroupInfo& group, const DbFileInfo& file, const Timestamp& now,
                      const std::string& prefix, bool full);
TavError PopulateInstanceImage(TavServer::TavDict& dict, const GroupBackupState& state, size_t n);
TavError PopulateDisk(TavServer::TavDict& dict, const DbDiskInfo& disk, size_t d, size_t numDiskInstances, bool full);
TavError PopulateDiskInstance(TavServer::TavDict& dict, const DbDiskInfo& disk, const DbDiskInstance& di,
                              const std::string& prefix, bool full);

} // namespace BackupRecoveryUtil
