/*
 * Serves a replicated disk's identity, space use and placement as managed object properties.
 * Identity and disk type are read from the group's database, space use comes from a
 * DiskSpaceTracker, and the datastore set is handed in through UpdateKplInfo. The object's lock
 * guards _tracker, _isPdx and _singleHost; database reads and tracker calls are made without it.
 * ReleaseSpaceTracker ends the tracking.
 */
#include "server/replica/ReplicaDiskImpl.h"

#include "platform/kernix/Logger.h"
#include "server/db/DistDb.h"
#include "shared/Path.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Logger;

constexpr const char* kSpaceRequirement = "kplInfo.spaceRequirement";
constexpr const char* kMoveable = "kplInfo.moveable";
constexpr const char* kSingleHost = "kplInfo.datastoresForSingleHostMove";

// The disk type of a disk that passes through to a physical device.
constexpr int32_t kPdxDiskType = 5;

[[noreturn]] void Throw(TavError err)
{
   err.ThrowZulatExc();
   // Keeps the [[noreturn]] promise should the call above ever return, since falling off the end
   // would be undefined behaviour.
   throw Kernix::InvalidStateException("unreachable");
}

} // namespace

ReplicaDiskImpl::ReplicaDiskImpl(const Tav_UUID& groupId, const Tav_DiskUUID& diskId)
   : TavServerManagedObjectImpl(kMoIdPrefix + ::ToString(diskId), LockRank::LEAF),
     _groupId(groupId),
     _diskId(diskId)
{
   Kernix::Ref<ReplicaDiskImpl> self(this);
   // The callback holds a counted reference to this disk while the disk holds the tracker, so
   // ReleaseSpaceTracker is needed to give up the disk's side of that cycle.
   _tracker = DiskSpaceTracker::Create(groupId, diskId, [self] {
      Kernix::System::ScopedWriteLock lock(*self);
      self->RecordAssign(kSpaceRequirement);
   });
}

Kernix::Ref<Zulat::MoRef> ReplicaDiskImpl::_GetRef() const
{
   return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef(_GetType()->GetName(), GetMoId()));
}

void ReplicaDiskImpl::GetDiskIdent(Kernix::Ref<Tav::Replica::IdentSpec>& result)
{
   DbDiskInfo disk;
   DbDiskInstance base;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetBaseInstanceInfo(_diskId, disk, base); });
   if (err)
      Throw(err);
   result = new Tav::Replica::IdentSpec();
   result->id = ::ToString(_diskId);
   result->location = Path(disk.dsPath, disk.relPath).Join(base.basename).ToLocation();
}

bool ReplicaDiskImpl::IsUnconfigured()
{
   DbDiskInfo disk;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetDiskInfo(_diskId, disk); });
   if (err)
      Throw(err);
   return disk.isUnconfigured;
}

void ReplicaDiskImpl::RefreshSpaceUsage(bool fire)
{
   Kernix::Ref<DiskSpaceTracker> tracker;
   {
      // Only the pointer is copied under the lock. The tracker's callback takes the write lock, so
      // calling the tracker with the lock held could deadlock.
      Kernix::System::ScopedReadLock lock(*this);
      tracker = _tracker;
   }
   if (!tracker)
      return;
   // A usage of zero counts as not known yet, so even a call with fire set then does a plain
   // refresh.
   if (fire && tracker->GetSpaceUsed() != 0)
      tracker->CheckAndFireUsageUpdate();
   else
      tracker->Refresh();
}

void ReplicaDiskImpl::GetKplInfo(Kernix::Ref<Tav::Replica::KplDiskInfo>& result)
{
   result = new Tav::Replica::KplDiskInfo();
   Kernix::Ref<DiskSpaceTracker> tracker;
   {
      Kernix::System::ScopedReadLock lock(*this);
      tracker = _tracker;
      // A disk whose type has not been read yet is reported as not moveable, as is one without any
      // candidate datastore.
      result->moveable = _isPdx.has_value() && !*_isPdx && !_singleHost.empty();
      result->datastoresForSingleHostMove = new Zulat::Array<std::string>();
      result->datastoresForSingleHostMove->values.assign(_singleHost.begin(), _singleHost.end());
   }
   const uint64_t used = tracker ? tracker->GetSpaceUsed() : 0;
   if (used != 0)
      result->spaceRequirement = static_cast<long>(used);
   else
      RefreshSpaceUsage(true);
}

void ReplicaDiskImpl::UpdateIsPdx()
{
   {
      Kernix::System::ScopedReadLock lock(*this);
      // The type is read from the database once and then kept. A failed read leaves it unset, so
      // the next UpdateKplInfo tries again.
      if (_isPdx.has_value())
         return;
   }
   DbDiskInfo disk;
   DbDiskInstance base;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetBaseInstanceInfo(_diskId, disk, base); });
   if (err) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_ERROR, "Can't get diskInfo for %1. Won't update isPDX.",
                           ::ToString(_diskId));
      return;
   }
   // The disk's type as the disk layer last recorded it in its row.
   Kernix::System::ScopedWriteLock lock(*this);
   _isPdx = disk.diskType == kPdxDiskType;
   RecordAssign(kMoveable);
}

void ReplicaDiskImpl::UpdateKplInfo(const std::set<std::string>& datastores)
{
   // Comes before the lock is taken because UpdateIsPdx locks the object itself.
   UpdateIsPdx();
   Kernix::System::ScopedWriteLock lock(*this);
   if (datastores == _singleHost) {
      Kernix::Service::Log(TavLogger::MiscLog(), Logger::LEVEL_TRIVIA,
                           "No change for disk %1. Skip PC updates for singleDs", ::ToString(_diskId));
      return;
   }
   // Moveable depends on whether the set is empty, so it can change only here, where exactly one
   // of the two sets is empty; two empty sets were equal and returned above.
   if (datastores.empty() || _singleHost.empty()) {
      RecordAssign(kSingleHost);
      if (_isPdx.has_value() && !*_isPdx)
         RecordAssign(kMoveable);
   } else {
      // Both sets have members, so only the differences are recorded: going from {a, b} to {b, c}
      // adds c, removes a and leaves b alone.
      const std::string element = std::string(kSingleHost) + "[]";
      for (const std::string& ds : datastores)
         if (_singleHost.count(ds) == 0)
            RecordAdd(element, ds);
      for (const std::string& ds : _singleHost)
         if (datastores.count(ds) == 0)
            RecordRemove(element, ds);
   }
   // Replaced last, as the comparisons above need the old set.
   _singleHost = datastores;
}

TavError ReplicaDiskImpl::GetDiskDatastore(std::string& out)
{
   DbDiskInfo disk;
   TavError err = DistDb::RouteAnd(_groupId, [&](DistDb& db) { return db.GetDiskInfo(_diskId, disk); });
   // Returns the error to the caller, where GetDiskIdent and IsUnconfigured throw it; out is left
   // untouched then.
   if (err)
      return err.Comment("Trying to look up datastore for disk");
   out = disk.dsPath;
   return TavError::NONE;
}

void ReplicaDiskImpl::ReleaseSpaceTracker()
{
   Kernix::Ref<DiskSpaceTracker> tracker;
   {
      Kernix::System::ScopedWriteLock lock(*this);
      // Swapping under the write lock gives the tracker to one caller only. A repeated call gets
      // null and skips Unregister, and RefreshSpaceUsage does nothing from then on.
      tracker.swap(_tracker);
      _singleHost.clear();
   }
   if (tracker)
      tracker->Unregister();
}

} // namespace TavServer
