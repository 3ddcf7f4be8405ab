// The plain-file form of an active group (see ActiveGroup.h): the wire
// server's groups registered without a group database.
#include "server/storage/ActiveGroup.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

namespace TavServer {

class ActiveGroup::PlainFiles {
public:
   using DiskConfig = ActiveGroup::DiskConfig;
   using DiskState = ActiveGroup::DiskState;
   PlainFiles(std::string groupId, std::string groupDir, std::vector<DiskConfig> disks);
   ~PlainFiles();
   TavError Activate();
   void Deactivate();
   std::vector<DiskState> Disks() const;
   bool HasDisk(const std::string& diskId) const;
   uint64_t CurrentSequence() const;
   TavError StartInstance(const std::string& label, uint64_t sequence, uint32_t numFiles,
                          const std::vector<std::string>& diskIds);
   TavError Write(const std::string& diskId, uint64_t offset, const uint8_t* data, uint32_t len);
   TavError SnapshotDisk(const std::string& diskId, uint32_t quiescedType, uint64_t bytesTransferred);
   TavError Flush(const std::string& diskId);
   TavError Checksum(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                     uint32_t digestType, std::vector<uint8_t>& out);
   TavError GetAllocated(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                         std::vector<uint8_t>& bitmap);
   TavError Unmap(const std::string& diskId, uint64_t offset, uint32_t len);
   TavError Extend(const std::string& diskId, uint64_t newSize);

   const std::string _groupId;
   const std::string _groupDir;

private:
   TavError FindLocked(const std::string& diskId, int& fd, uint64_t& size) const;
   TavError CheckRange(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                       uint64_t size) const;
   TavError AppendLog(const std::string& line);

   std::vector<DiskConfig> _config;
   mutable std::mutex _lock;
   std::map<std::string, int> _fds;
   uint64_t _currentSeq = 0;
   uint64_t _lastSeq = 0;
   std::set<std::string> _remaining;
};

namespace {
constexpr uint64_t kSector = 512;
constexpr uint32_t kMaxChunkSize = 128 * 1024;
// The reply of a checksum or allocation query is one response body.
constexpr uint64_t kMaxReplyBytes = 1 << 20;

TavError ReadAll(int fd, uint8_t* buf, size_t len, uint64_t offset)
{
   size_t done = 0;
   while (done < len) {
      ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return TavError::NewErrno(errno).Comment("While reading at %1", offset + done);
      }
      if (n == 0) {
         std::memset(buf + done, 0, len - done);
         break;
      }
      done += static_cast<size_t>(n);
   }
   return TavError::NONE;
}
} // namespace

ActiveGroup::PlainFiles::PlainFiles(std::string groupId, std::string groupDir, std::vector<DiskConfig> disks)
   : _groupId(std::move(groupId)), _groupDir(std::move(groupDir)), _config(std::move(disks))
{
}

ActiveGroup::PlainFiles::~PlainFiles()
{
   Deactivate();
}

TavError ActiveGroup::PlainFiles::Activate()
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

void ActiveGroup::PlainFiles::Deactivate()
{
   std::lock_guard<std::mutex> g(_lock);
   for (auto& [id, fd] : _fds) {
      ::fsync(fd);
      ::close(fd);
   }
   _fds.clear();
}

std::vector<ActiveGroup::DiskState> ActiveGroup::PlainFiles::Disks() const
{
   std::lock_guard<std::mutex> g(_lock);
   std::vector<DiskState> out;
   for (const auto& d : _config) {
      out.push_back({d.diskId, 0, d.sizeBytes});
   }
   return out;
}

bool ActiveGroup::PlainFiles::HasDisk(const std::string& diskId) const
{
   for (const auto& d : _config) {
      if (d.diskId == diskId) {
         return true;
      }
   }
   return false;
}

uint64_t ActiveGroup::PlainFiles::CurrentSequence() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _currentSeq;
}

TavError ActiveGroup::PlainFiles::AppendLog(const std::string& line)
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

TavError ActiveGroup::PlainFiles::StartInstance(const std::string& label, uint64_t sequence, uint32_t,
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

TavError ActiveGroup::PlainFiles::Write(const std::string& diskId, uint64_t offset, const uint8_t* data, uint32_t len)
{
   int fd = -1;
   uint64_t size = 0;
   {
      std::lock_guard<std::mutex> g(_lock);
      TavError err = FindLocked(diskId, fd, size);
      if (err) {
         return err;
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

TavError ActiveGroup::PlainFiles::SnapshotDisk(const std::string& diskId, uint32_t, uint64_t)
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

TavError ActiveGroup::PlainFiles::Flush(const std::string& diskId)
{
   std::lock_guard<std::mutex> g(_lock);
   int fd = -1;
   uint64_t size = 0;
   TavError err = FindLocked(diskId, fd, size);
   if (err) {
      return err;
   }
   if (::fsync(fd) != 0) {
      return TavError::NewErrno(errno).Comment("While flushing disk %1", diskId).SetGroupID(_groupId);
   }
   return TavError::NONE;
}

TavError ActiveGroup::PlainFiles::FindLocked(const std::string& diskId, int& fd, uint64_t& size) const
{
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
   return TavError::NONE;
}

TavError ActiveGroup::PlainFiles::CheckRange(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                                 uint64_t size) const
{
   // A chunk size past 128 KiB would make the per-chunk read size 0 in the
   // disk layer, so it is refused with the other malformed values.
   if (chunkSize == 0 || chunkSize % kSector != 0 || chunkSize > kMaxChunkSize) {
      return TavError::New().Comment("Invalid chunk size %1 for disk %2", chunkSize, diskId);
   }
   if (offset % kSector != 0) {
      return TavError::New().Comment("Offset %1 is not sector sized for disk %2", offset, diskId);
   }
   if (numChunks == 0) {
      return TavError::New().Comment("No chunks asked for disk %1", diskId);
   }
   if (offset >= size) {
      return TavError::New().Comment("Offset too large for disk %1: %2 (disk size %3)", diskId, offset, size);
   }
   return TavError::NONE;
}

TavError ActiveGroup::PlainFiles::Checksum(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                               uint32_t digestType, std::vector<uint8_t>& out)
{
   const EVP_MD* md = digestType == 1 ? EVP_md5() : digestType == 2 ? EVP_sha512() : nullptr;
   if (md == nullptr) {
      return TavError::New().Comment("Invalid value for digestType %1", digestType);
   }
   const uint32_t digestLen = static_cast<uint32_t>(EVP_MD_size(md));
   int fd;
   uint64_t size = 0;
   {
      std::lock_guard<std::mutex> g(_lock);
      TavError err = FindLocked(diskId, fd, size);
      if (err) {
         return err;
      }
   }
   TavError err = CheckRange(diskId, offset, chunkSize, numChunks, size);
   if (err) {
      return err;
   }
   if (uint64_t{numChunks} * digestLen > kMaxReplyBytes) {
      return TavError::New().Comment("Too many chunks (%1) in one checksum request", numChunks);
   }
   out.assign(uint64_t{numChunks} * digestLen, 0);
   std::vector<uint8_t> buf(chunkSize);
   EVP_MD_CTX* ctx = EVP_MD_CTX_new();
   for (uint32_t i = 0; i < numChunks; ++i) {
      const uint64_t at = offset + uint64_t{i} * chunkSize;
      const uint64_t len = at >= size ? 0 : std::min<uint64_t>(chunkSize, size - at);
      err = ReadAll(fd, buf.data(), len, at);
      unsigned int n = 0;
      if (err || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, buf.data(), len) != 1 ||
          EVP_DigestFinal_ex(ctx, out.data() + uint64_t{i} * digestLen, &n) != 1) {
         EVP_MD_CTX_free(ctx);
         return err ? err.Comment("While checksumming disk %1", diskId)
                    : TavError::New().Comment("Digest computation failed for disk %1", diskId);
      }
   }
   EVP_MD_CTX_free(ctx);
   return TavError::NONE;
}

TavError ActiveGroup::PlainFiles::GetAllocated(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                                   std::vector<uint8_t>& bitmap)
{
   int fd;
   uint64_t size = 0;
   {
      std::lock_guard<std::mutex> g(_lock);
      TavError err = FindLocked(diskId, fd, size);
      if (err) {
         return err;
      }
   }
   TavError err = CheckRange(diskId, offset, chunkSize, numChunks, size);
   if (err) {
      return err;
   }
   if ((uint64_t{numChunks} + 7) / 8 > kMaxReplyBytes) {
      return TavError::New().Comment("Too many chunks (%1) in one allocation query", numChunks);
   }
   bitmap.assign((uint64_t{numChunks} + 7) / 8, 0);
   for (uint32_t i = 0; i < numChunks; ++i) {
      const uint64_t at = offset + uint64_t{i} * chunkSize;
      if (at >= size) {
         break;
      }
      off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data >= 0 && static_cast<uint64_t>(data) < at + chunkSize) {
         bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
   }
   return TavError::NONE;
}

TavError ActiveGroup::PlainFiles::Unmap(const std::string& diskId, uint64_t offset, uint32_t len)
{
   int fd;
   uint64_t size = 0;
   {
      std::lock_guard<std::mutex> g(_lock);
      TavError err = FindLocked(diskId, fd, size);
      if (err) {
         return err;
      }
   }
   if (offset % kSector != 0 || len % kSector != 0 || offset > size || len > size - offset) {
      return TavError::New().Comment("UnmapDisk: Bad extent %1+%2 for disk %3", offset, len, diskId);
   }
   if (len != 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), len) != 0) {
      return TavError::NewErrno(errno).Comment("While unmapping disk %1 at %2", diskId, offset);
   }
   return TavError::NONE;
}

TavError ActiveGroup::PlainFiles::Extend(const std::string& diskId, uint64_t newSize)
{
   std::lock_guard<std::mutex> g(_lock);
   int fd;
   uint64_t size = 0;
   TavError err = FindLocked(diskId, fd, size);
   if (err) {
      return err;
   }
   if (newSize < size || newSize % kSector != 0) {
      return TavError::NewTav(TavErrorCode::InvalidDiskSize)
         .Comment("Disk %1 cannot change from %2 to %3 bytes", diskId, size, newSize);
   }
   if (newSize == size) {
      return TavError::NONE;
   }
   if (::ftruncate(fd, static_cast<off_t>(newSize)) != 0) {
      return TavError::NewErrno(errno).Comment("While extending disk %1 to %2", diskId, newSize);
   }
   for (auto& d : _config) {
      if (d.diskId == diskId) {
         d.sizeBytes = newSize;
      }
   }
   return TavError::NONE;
}

ActiveGroup::ActiveGroup(std::string groupId, std::string groupDir, std::vector<DiskConfig> disks)
   : _plain(new PlainFiles(std::move(groupId), std::move(groupDir), std::move(disks)))
{
   _plain->_groupId.copy(_groupUuid.id, kTavIdSize - 1);
}

TavError ActiveGroup::Activate() { return _plain->Activate(); }
const std::string& ActiveGroup::GroupId() const { return _plain->_groupId; }
const std::string& ActiveGroup::GroupDir() const { return _plain->_groupDir; }
std::vector<ActiveGroup::DiskState> ActiveGroup::Disks() const { return _plain->Disks(); }
bool ActiveGroup::HasDisk(const std::string& diskId) const { return _plain->HasDisk(diskId); }
uint64_t ActiveGroup::CurrentSequence() const { return _plain->CurrentSequence(); }
TavError ActiveGroup::StartInstance(const std::string& label, uint64_t sequence, uint32_t numFiles,
                                    const std::vector<std::string>& diskIds)
{
   return _plain->StartInstance(label, sequence, numFiles, diskIds);
}
TavError ActiveGroup::Write(const std::string& diskId, uint64_t offset, const uint8_t* data, uint32_t len)
{
   return _plain->Write(diskId, offset, data, len);
}
TavError ActiveGroup::SnapshotDisk(const std::string& diskId, uint32_t quiescedType, uint64_t bytesTransferred)
{
   return _plain->SnapshotDisk(diskId, quiescedType, bytesTransferred);
}
TavError ActiveGroup::Checksum(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                               uint32_t digestType, std::vector<uint8_t>& out)
{
   return _plain->Checksum(diskId, offset, chunkSize, numChunks, digestType, out);
}
TavError ActiveGroup::GetAllocated(const std::string& diskId, uint64_t offset, uint32_t chunkSize, uint32_t numChunks,
                                   std::vector<uint8_t>& bitmap)
{
   return _plain->GetAllocated(diskId, offset, chunkSize, numChunks, bitmap);
}
TavError ActiveGroup::Unmap(const std::string& diskId, uint64_t offset, uint32_t len)
{
   return _plain->Unmap(diskId, offset, len);
}
TavError ActiveGroup::Extend(const std::string& diskId, uint64_t newSize) { return _plain->Extend(diskId, newSize); }
TavError ActiveGroup::Flush(const std::string& diskId) { return _plain->Flush(diskId); }

void DeactivatePlainFiles(ActiveGroup::PlainFiles& plain) { plain.Deactivate(); }
void ActiveGroup::PlainFilesDeleter::operator()(PlainFiles* p) const { delete p; }

} // namespace TavServer
