#include "server/replica/GroupInstanceDataImpl.h"

#include <algorithm>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "server/image/ImageMgmt.h"
#include "server/replica/ReplicationGroupImpl.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using QuiescedType = Tav::Replica::VirtualMachineInstance::QuiescedType;

QuiescedType QuiescedFromStored(int32_t stored)
{
   switch (stored) {
      case 2: return QuiescedType::applicationQuiesced;
      case 3: return QuiescedType::fileSystemQuiesced;
      default: return QuiescedType::none;
   }
}

const char* kQueryComment = "While trying to query virtual machine state in group.";

} // namespace

GroupInstanceDataImpl::GroupInstanceDataImpl(const DbGroupInstance& row, const Kernix::Ref<GroupState>& state)
   : _state(state),
     _instanceKey(row.groupInstanceKey),
     _startTime(row.startTime),
     _completionTime(row.completionTime),
     _snapshotSeconds(Timestamp::ParseDateTime(row.snapshotTime)),
     _independent([&] {
        Kernix::Ref<GroupInternalInterface> group = state->GetGroupInterface();
        return group && group->IsIndependent();
     }()),
     _prepared(row.isPrepared),
     _fakeReleased(row.isReleased),
     _notPrepared(!row.isPrepared)
{
   key = row.instanceLabel;
   sequenceNumber = static_cast<long>(row.groupInstanceKey.value);
   instanceStats = new Tav::Replica::GroupInstanceStats();
   Kernix::Ref<TimestampState> clock = state->GetClockState();
   instanceStats->timestamp = Timestamp::ToCorrectedString(row.startTime, clock.get());
   if (row.completionTime.IsSet()) {
      instanceStats->transferBytes = static_cast<long>(row.transferBytes);
      instanceStats->transferSeconds = static_cast<long>(row.transferSeconds);
   }
   snapshotTimestamp = row.snapshotTime;
   rpoViolation = row.rpoViolation;
   archived = row.isArchived;
   pinned = row.isPinned;
   promoted = row.isPromoted;
   if (_independent) {
      const bool onImage = DbKey::Compare(state->GetImageKey(), row.groupInstanceKey) == 0;
      releasable = row.isPrepared && !onImage && !row.isReleased;
   }
   std::vector<DbDiskInstance> disks;
   TavError err = DistDb::RouteAnd(state->GetGroupId(), [&](DistDb& db) {
      return db.GetDiskInstancesForGroupInstance(row.groupInstanceKey, disks);
   });
   if (err) {
      err.Comment(kQueryComment).SetGroupID(state->GetGroupId());
      err.ThrowZulatExc();
   }
   quiescedType = disks.empty() ? QuiescedType::none : QuiescedFromStored(disks.front().quiescedType);
   // An instance whose disks a promotion named is kept by the retention
   // until the promotion is marked or undone: it shows as pinned.
   pinned = row.isPinned ||
            std::any_of(disks.begin(), disks.end(), [](const DbDiskInstance& d) { return d.promotedName.has_value(); });
}

Zulat::Any* GroupInstanceDataImpl::_Clone() const
{
   // The plain data object: the own fields stay with the group's list.
   return new Tav::Replica::GroupInstanceData(*this);
}

void GroupInstanceDataImpl::LoadInstances(
   Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineInstance>>& out) const
{
   const Tav_UUID& gid = _state->GetGroupId();
   GroupInstanceInfo info;
   TavError err = GetGroupInfoForInstance(gid, _instanceKey, info);
   if (err) {
      err.Comment(kQueryComment);
   }
   // An instance of an independent-instances group lies in a directory of
   // its own once prepared: its files under the names the machine knows
   // them by, its disks under their base disks' names.
   const bool independent = !err && dynamic_cast<const Tav::Replica::IndependentRetentionPolicy*>(
                                       info.group.retentionPolicy.get()) != nullptr;
   Path instanceDir;
   if (independent) {
      try {
         instanceDir = ImageMgmt::GetIndependentImageDir(info.group, key);
      } catch (const Kernix::Exception& e) {
         err = TavError::New(e).Comment("On the directory of independent instance %1", key);
      }
   }
   Kernix::Ref<Tav::Replica::VirtualMachineInstance> vm(new Tav::Replica::VirtualMachineInstance());
   vm->id = ::ToString(gid);
   vm->configFiles = new Zulat::Array<std::string>();
   vm->disks = new Zulat::DataArray<Tav::Replica::DiskInstance>();
   for (const DbFileInfo& file : info.configFiles) {
      if (err) {
         break;
      }
      if (!file.isComplete) {
         // Only completed instances are listed: an incomplete file means the
         // database is not what the list says.
         err = TavError::NewTav(TavErrorCode::DbObjectNotFound);
         err.Comment("Configuration file %1 of a listed instance is not complete", file.basename);
         break;
      }
      vm->configFiles->push_back(independent ? instanceDir.Join(file.identifier).FullPath() : file.basename);
   }
   if (!err) {
      err = DistDb::RouteAnd(gid, [&](DistDb& db) {
         for (size_t i = 0; i < info.disks.size() && i < info.diskInstances.size(); ++i) {
            const DbDiskInfo& disk = info.disks[i];
            const DbDiskInstance& di = info.diskInstances[i];
            DbDiskInstance base;
            if (TavError e = db.GetDiskInstance(disk.baseInstanceKey, base)) {
               return e.Comment("On retrieving base instance for disk").SetDiskID(disk.diskID);
            }
            Kernix::Ref<Tav::Replica::DiskInstance> d(new Tav::Replica::DiskInstance());
            d->id = new Tav::Replica::IdentSpec();
            d->id->id = ::ToString(di.diskID);
            if (independent) {
               d->id->location = instanceDir.Join(base.basename).ToLocation();
               if (di.backingObjectUri) {
                  Kernix::Ref<Tav::Replica::UriLocation> backing(new Tav::Replica::UriLocation());
                  backing->uri = *di.backingObjectUri;
                  d->id->backing = backing;
               }
               if (di.snapshotCookie) {
                  d->snapshotCookie = *di.snapshotCookie;
               }
            } else {
               d->id->location = Path(disk.dsPath, disk.relPath).Join(di.basename).ToLocation();
            }
            d->transferBytes = static_cast<long>(di.transferBytes);
            d->transferSeconds = static_cast<long>(di.transferSeconds);
            d->baseDisk = di.depth == 0;
            vm->disks->items.push_back(d);
         }
         return TavError::NONE;
      });
      if (err) {
         err.Comment("On opening database for vm independent instance retrieval");
      }
   }
   vm->quiescedType =
      info.diskInstances.empty() ? QuiescedType::none : QuiescedFromStored(info.diskInstances.front().quiescedType);
   if (err) {
      err.SetGroupID(gid);
      err.ThrowZulatExc();
   }
   out = new Zulat::DataArray<Tav::Replica::VirtualMachineInstance>();
   out->items.push_back(vm);
}

bool GroupInstanceDataImpl::HasBaseDisk() const
{
   if (_hasBaseDisk.load() == 0) {
      Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineInstance>> vms;
      LoadInstances(vms);
      bool found = false;
      for (const auto& vm : vms->items) {
         for (const auto& d : vm->disks->items) {
            found = found || (d->baseDisk.GetValueOr(false));
         }
      }
      _hasBaseDisk.store(found ? 2 : 1);
   }
   return _hasBaseDisk.load() == 2;
}

std::optional<std::string> GroupInstanceDataImpl::GetParent() const
{
   Kernix::Ref<ReplicationGroupImpl> group = ReplicationGroupImpl::Lookup(_state->GetGroupId());
   if (!group) {
      Kernix::Service::Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "GetParent: no group object for %1", ::ToString(_state->GetGroupId()));
      return std::nullopt;
   }
   return group->ParentKeyOf(key);
}

Kernix::Ref<Tav::Replica::GroupInstanceDataEx> GroupInstanceDataImpl::ToGroupInstanceDataEx() const
{
   Kernix::Ref<Tav::Replica::GroupInstanceDataEx> ex(new Tav::Replica::GroupInstanceDataEx());
   ex->key = key;
   ex->sequenceNumber = sequenceNumber;
   ex->instanceStats =
      instanceStats ? static_cast<Tav::Replica::GroupInstanceStats*>(instanceStats->_Clone()) : nullptr;
   ex->quiescedType = quiescedType;
   ex->snapshotTimestamp = snapshotTimestamp;
   ex->rpoViolation = rpoViolation;
   ex->archived = archived;
   ex->pinned = pinned;
   ex->promoted = promoted;
   ex->releasable = releasable;
   if (std::optional<std::string> parent = GetParent()) {
      ex->parentId = *parent;
   }
   LoadInstances(ex->virtualMachines);
   return ex;
}

std::string GroupInstanceDataImpl::ToString() const
{
   Kernix::Ref<Zulat::DataArray<Tav::Replica::VirtualMachineInstance>> vms;
   LoadInstances(vms);
   std::string vmText;
   for (const auto& vm : vms->items) {
      vmText += "[" + vm->id + ":";
      for (const auto& d : vm->disks->items) {
         vmText += " " + d->id->id;
      }
      vmText += "]";
   }
   const bool rel = releasable.GetValueOr(false);
   return Kernix::ASPrint("Group: %1, key: %2, db: %3, rel: %4, base: %5, fakerel: %6, prep: %7, rep: %8: vms: %9",
                          ::ToString(_state->GetGroupId()), key, _instanceKey.ToSql(), rel, HasBaseDisk(),
                          IsFakeReleased(), IsPrepared(), IsReported(), vmText);
}

} // namespace TavServer
