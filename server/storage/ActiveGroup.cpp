#include "server/storage/ActiveGroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace TavServer {

namespace {
constexpr uint64_t kSector = 512;
}

ActiveGroup::ActiveGroup(std::string groupId, std::string groupDir, std::vector<DiskConfig> disks)
   : _groupId(std::move(groupId)), _groupDir(std::move(groupDir)), _config(std::move(disks))
{
}

ActiveGroup::~ActiveGroup()
{
   Deactivate();
}

TavError ActiveGroup::Activate()
{
   std::lock_guard<std::mutex> g(_lock);
   if (!_fds.empty()) {
      return TavError::NONE;
   }
   for (const auto& d : _config) {
      const std::string path = _groupDir + "/" + d.diskId + ".img";
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(d.sizeBytes)) != 0) {
         TavError err = TavError::NewErrno(errno).Comment("While opening disk file %1", path);
         if (fd >= 0) {
            ::close(fd);
         }
         for (auto& [id, f] : _fds) {
            ::close(f);
         }
         _fds.clear();
         return err.SetGroupID(_groupId);
      }
      _fds[d.diskId] = fd;
   }
   return TavError::NONE;
}

void ActiveGroup::Deactivate()
{
   std::lock_guard<std::mutex> g(_lock);
   for (auto& [id, fd] : _fds) {
      ::fsync(fd);
      ::close(fd);
   }
   _fds.clear();
}

std::vector<ActiveGroup::DiskState> ActiveGroup::Disks() const
{
   std::vector<DiskState> out;
   for (const auto& d : _config) {
      out.push_back({d.diskId, 0, d.sizeBytes});
   }
   return out;
}

bool ActiveGroup::HasDisk(const std::string& diskId) const
{
   for (const auto& d : _config) {
      if (d.diskId == diskId) {
         return true;
      }
   }
   return false;
}

uint64_t ActiveGroup::CurrentSequence() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _currentSeq;
}

TavError ActiveGroup::AppendLog(const std::string& line)
{
   const std::string path = _groupDir + "/instances.log";
   int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
   if (fd < 0) {
      return TavError::NewErrno(errno).Comment("While opening %1", path);
   }
   const std::string text = line + "\n";
   ssize_t n = ::write(fd, text.data(), text.size());
   int saved = errno;
   bool ok = n == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
   saved = ok ? 0 : (n < 0 ? saved : EIO);
   ::close(fd);
   if (!ok) {
      return TavError::NewErrno(saved == 0 ? EIO : saved).Comment("While recording in %1", path);
   }
   return TavError::NONE;
}

TavError ActiveGroup::StartInstance(const std::string& label, uint64_t sequence, uint32_t,
                                    const std::vector<std::string>& diskIds)
{
   std::lock_guard<std::mutex> g(_lock);
   std::set<std::string> asked(diskIds.begin(), diskIds.end());
   std::set<std::string> configured;
   for (const auto& d : _config) {
      configured.insert(d.diskId);
   }
   if (asked != configured || asked.size() != diskIds.size()) {
      return TavError::NewTav(TavErrorCode::DiskSetMismatch)
         .Comment("Instance %1 names other disks than the group's", sequence)
         .SetGroupID(_groupId);
   }
   if (sequence < _lastSeq || (sequence < _currentSeq)) {
      return TavError::NewTav(TavErrorCode::InstanceAborted)
         .Comment("Instance sequence %1 is older than the current %2", sequence, std::max(_lastSeq, _currentSeq))
         .SetGroupID(_groupId);
   }
   if (sequence == _currentSeq && _currentSeq != 0) {
      return TavError::NONE;
   }
   TavError err = AppendLog("start " + std::to_string(sequence) + " " + label);
   if (err) {
      return err.Comment("While starting instance %1", sequence);
   }
   _currentSeq = sequence;
   _remaining = configured;
   return TavError::NONE;
}

TavError ActiveGroup::Write(const std::string& diskId, uint64_t offset, const uint8_t* data, uint32_t len)
{
   int fd = -1;
   uint64_t size = 0;
   {
      std::lock_guard<std::mutex> g(_lock);
      auto it = _fds.find(diskId);
      if (it == _fds.end()) {
         return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
            .Comment("No such replicated disk '%1'", diskId)
            .SetGroupID(_groupId);
      }
      fd = it->second;
      for (const auto& d : _config) {
         if (d.diskId == diskId) {
            size = d.sizeBytes;
         }
      }
   }
   if (offset % kSector != 0 || len % kSector != 0) {
      return TavError::New().Comment("UpdateDisk: Bad offset %1 (not sector sized)", offset % kSector ? offset : len);
   }
   if (offset > size || len > size - offset) {
      return TavError::New().Comment("UpdateDisk: Write of %1 bytes at %2 past the end of disk %3", len, offset,
                                     diskId);
   }
   uint32_t done = 0;
   while (done < len) {
      ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return TavError::NewErrno(n < 0 ? errno : EIO).Comment("While writing disk %1 at %2", diskId, offset);
      }
      done += static_cast<uint32_t>(n);
   }
   return TavError::NONE;
}

TavError ActiveGroup::SnapshotDisk(const std::string& diskId, uint32_t, uint64_t)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_currentSeq == 0) {
      return TavError::NewTav(TavErrorCode::InstanceAborted)
         .Comment("No instance in progress for disk %1", diskId)
         .SetGroupID(_groupId);
   }
   if (_remaining.erase(diskId) == 0) {
      if (HasDisk(diskId)) {
         return TavError::NONE; // sealed already: redundant
      }
      return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk).Comment("No such replicated disk '%1'", diskId);
   }
   auto fd = _fds.find(diskId);
   if (fd != _fds.end() && ::fsync(fd->second) != 0) {
      return TavError::NewErrno(errno).Comment("While sealing disk %1", diskId);
   }
   TavError err = AppendLog("disk " + std::to_string(_currentSeq) + " " + diskId);
   if (err) {
      return err;
   }
   if (_remaining.empty()) {
      err = AppendLog("complete " + std::to_string(_currentSeq));
      if (err) {
         return err;
      }
      _lastSeq = _currentSeq;
      _currentSeq = 0;
   }
   return TavError::NONE;
}

} // namespace TavServer
