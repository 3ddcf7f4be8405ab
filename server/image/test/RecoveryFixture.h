// A small group as the database would hold it (two finished instances, a
// disk with a chain of three and a temporary instance off the chain, an
// image, a commit to image in progress) and a clock the test sets, for the
// recovery-file tests.
#pragma once

#include <string>

#include "server/core/Timestamp.h"
#include "server/db/GroupBackupState.h"
#include "server/image/RecoveryFileFormat.h"
#include "server/image/TavDict.h"

namespace RecoveryFixture {

inline constexpr int64_t kNow = 1700000000;

// Holds the clocks at kNow for its lifetime.
struct FixedClock {
   FixedClock()
   {
      TimestampState::SetWallClock([] { return kNow * 1000000; });
      TimestampState::SetMonotonicClock([] { return int64_t(5000) * 1000000; });
   }
   ~FixedClock()
   {
      TimestampState::SetWallClock(nullptr);
      TimestampState::SetMonotonicClock(nullptr);
   }
};

template <class Id>
Id MakeId(const std::string& text)
{
   Id id{};
   text.copy(id.id, sizeof(id.id) - 1);
   return id;
}

// A recovery text edited by a test, with its checksum made to match again:
// the edit then reaches the check that the test is about.
inline std::string Restamp(std::string text)
{
   namespace Rf = TavServer::RecoveryFileFormat;
   Kernix::Ref<TavServer::TavDict> d;
   if (TavServer::TavDict::Create(text.c_str(), d)) {
      return text;
   }
   const std::string head = std::string("\n") + Rf::kStateChecksum + " = \"";
   size_t at = text.find(head);
   if (at == std::string::npos) {
      return text;
   }
   at += head.size();
   return text.replace(at, 8, Rf::ChecksumText(d->LoadedChecksum({Rf::kStateChecksum, Rf::kStateComplete})));
}

inline Kernix::Ref<GroupBackupState> SmallGroup()
{
   Kernix::Ref<GroupBackupState> s(new GroupBackupState());
   DbGroupInfo& g = s->group;
   g.groupID = MakeId<Tav_UUID>("grp-1");
   g.configDirDsPath = "ds1";
   g.configDirRelPath = "grp-1/conf";
   g.rpo = 15;
   g.instanceSeq = 7;
   g.trustedSite = "site-a";
   g.moveDsPath = "ds2";
   g.moveRelPath = "moved";
   g.lastMoveTaskId = "task-9";
   g.lastMoveTaskStatus = "success";
   g.archivalGroupID = MakeId<Tav_UUID>("arch-1");

   for (int n = 0; n < 2; ++n) {
      DbGroupInstance gi;
      gi.groupInstanceKey = DbKey(100 + n);
      gi.groupID = g.groupID;
      gi.instanceLabel = "label-" + std::to_string(n);
      gi.startTime = Timestamp(kNow - 600 + n * 100, 0);
      gi.completionTime = Timestamp(kNow - 500 + n * 100, 0);
      gi.rpoViolation = n;
      gi.snapshotTime = "snap" + std::to_string(n);
      gi.transferBytes = 4096 * (n + 1);
      gi.isPinned = n == 0;
      s->instances.push_back(gi);

      DbFileInfo f;
      f.identifier = "vm.qcf";
      f.basename = "vm-" + std::to_string(n) + ".qcf";
      f.fileType = 0;
      f.digestType = 1;
      f.digest = "abc" + std::to_string(n);
      f.isComplete = true;
      f.startTime = Timestamp(kNow - 590 + n * 100, 0);
      f.completionTime = Timestamp(kNow - 580 + n * 100, 0);
      f.sizeBytes = 321;
      s->filesByInstance.push_back({f});

      DbGroupImage im;
      im.groupInstanceKey = gi.groupInstanceKey;
      im.dsPath = "ds1";
      im.relPath = "images/img-" + std::to_string(n);
      im.isTestBubble = true;
      s->instanceHasImage.push_back(n == 1);
      s->images.push_back(n == 1 ? im : DbGroupImage());
   }
   s->opInProgress = "FinalizingCTI";
   s->ctiInstanceKey = DbKey(101);

   DbDiskInfo d;
   d.diskID = MakeId<Tav_DiskUUID>("disk-1");
   d.groupID = g.groupID;
   d.dsPath = "ds1";
   d.relPath = "grp-1/disk-1";
   d.baseInstanceKey = DbKey(10);
   d.longContentId = "0123456789abcdef";
   d.generation = 3;
   d.useNativeSnapshots = true;
   d.spaceUsed = 1 << 20;
   d.sourceDiskID = MakeId<Tav_DiskUUID>("src-disk");
   s->disks.push_back(d);

   // List order differs from chain order: the chain is 10 -> 11 -> 12, with
   // 13 a temporary instance off the chain.
   std::vector<DbDiskInstance> dis(4);
   int64_t keys[] = {12, 10, 13, 11};
   for (size_t i = 0; i < dis.size(); ++i) {
      DbDiskInstance& di = dis[i];
      di.diskInstanceKey = DbKey(keys[i]);
      di.diskID = d.diskID;
      di.basename = "disk-1-" + std::to_string(keys[i]) + ".zimg";
      di.toolsVersion = 11;
      di.cylinders = 100;
      di.heads = 16;
      di.sectors = 63;
      di.deviceNode = "scsi0:0";
      di.depth = static_cast<int32_t>(keys[i] - 10);
   }
   dis[1].childInstanceKey = DbKey(11); // 10
   dis[3].childInstanceKey = DbKey(12); // 11
   dis[1].groupInstanceKey = DbKey(100);
   dis[1].isComplete = true;
   dis[1].quiescedType = 2;
   dis[3].groupInstanceKey = DbKey(101);
   dis[3].isComplete = true;
   dis[3].transferBytes = 8192;
   dis[2].prunePhase = 1;
   s->diskInstancesByDisk.push_back(dis);
   s->diskInstancesByInstance.push_back({dis[1]});
   s->diskInstancesByInstance.push_back({dis[3]});

   DbDiskInfo empty;
   empty.diskID = MakeId<Tav_DiskUUID>("disk-2");
   empty.dsPath = "ds1";
   empty.relPath = "grp-1/disk-2";
   s->disks.push_back(empty);
   s->diskInstancesByDisk.emplace_back();
   return s;
}

} // namespace RecoveryFixture
