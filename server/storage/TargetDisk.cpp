#include "server/storage/TargetDisk.h"

namespace TavServer {

TargetDisk::TargetDisk(const Tav_UUID& groupId, const Tav_DiskUUID& diskId, const Path& path,
                       std::string expectedLongContentId, bool newBorn)
   : _groupId(groupId),
     _diskId(diskId),
     _path(path),
     _expectedLongContentId(std::move(expectedLongContentId)),
     _tracker(TrackerQueue::Get().Find(diskId)),
     _ioStats(IoStatsCollector::Create("diskID", ::ToString(diskId))),
     _newBorn(newBorn)
{}

} // namespace TavServer
