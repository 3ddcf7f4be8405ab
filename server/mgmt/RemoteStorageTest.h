// RemoteStorageTest: the one-shot storage test of the program
// (--testmode-storage FILE).
//
// It reads a plain-text command file (ParseConfigFile: test directories,
// sizes and counts, switches, unmap regions), then drives the target-side
// storage path of the server directly on datastores of the local host:
// groups and base disks are made, and each directory's run imitates what a
// replicating source causes on the target. Its only output is the
// "RemoteStorageTest" log channel; the process ends with 0 whatever the test
// did.
//
// A malformed command file ends the process (Kernix::PanicExit) before
// anything is made. Without a local host, or with one whose agent did not
// answer, the test stops after parsing ("No connection to local kelpd").
//
// Threads: RunTest, the parser, the set-up and the clean-up run on the
// start-up thread; each directory's run runs on the UpdateWorkQueue. Disk
// IO completes on the disks' completion threads, which touch only the
// unfinished-operation counter, the update buffer and the step's semaphore.
// _running and _timings change only under the object's lock.
#pragma once

#include "platform/helpers/Mirl.h"
#include "server/storage/LocalDisk.h"
#include "shared/Path.h"
#include "shared/RankWaitableObjectImpl.h"
#include "shared/Semaphore.h"
#include "shared/TavError.h"
#include "shared/TavUUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zulat {
class MoRef;
}

namespace TavServer {

class HostImpl;
class StorageManagerImpl;

// One test directory.
struct TestContext {
   Tav_UUID groupId{};
   Tav_DiskUUID diskId{};
   Path directory;
};

class RemoteStorageTest : public RankWaitableObjectImpl {
public:
   RemoteStorageTest();
   RemoteStorageTest(const RemoteStorageTest&) = delete;
   RemoteStorageTest& operator=(const RemoteStorageTest&) = delete;

   void RunTest(const std::string& configFile);

   // Reads the command file into the members; a malformed file or one that
   // cannot be opened ends the process.
   void ParseConfigFile(const std::string& path);
   // One line as read (line end included): the message the process would
   // end with, or nullopt when the line is good (and applied).
   std::optional<std::string> ParseConfigLine(const std::string& line);
   // Whether the sizes the whole file set can be tested: nullopt, or the
   // message the process ends with.
   std::optional<std::string> CheckSizes() const;

   // "<decimal>[S|K|M|G]" in bytes; nullopt when it is not such a number
   // or does not fit.
   static std::optional<int64_t> ParseSize(const std::string& text);

   void RecordTiming(const std::string& operation, const Path& directory, uint64_t startUs, const std::string& suffix);
   void PrintAverages();

   // The disk operations still in flight (or that failed to issue) over
   // the whole process.
   static uint64_t UnfinishedOperations();

   // The 8 KiB block offsets an instance writes: instance size / 8 KiB
   // distinct blocks of the base disk, ascending.
   std::vector<uint64_t> PickWriteOffsets();

   // The 50-character allocation map of a disk of diskBytes whose
   // allocated 2 MiB regions are given (region indexes).
   static std::string AllocationMap(uint64_t diskBytes, const std::vector<uint64_t>& regions);

   // What the command file set.
   const std::vector<TestContext>& Contexts() const { return _contexts; }
   const std::string& BaseDiskType() const { return _baseDiskType; }
   const std::vector<std::pair<uint64_t, uint64_t>>& UnmapRegions() const { return _unmapRegions; }
   const std::vector<std::pair<uint64_t, uint64_t>>& BaseUnmapRegions() const { return _baseUnmapRegions; }
   int64_t DiskSizeKB() const { return _diskSizeKB; }
   int64_t InstanceSizeKB() const { return _instanceSizeKB; }
   uint32_t InstanceCount() const { return _instanceCount; }
   uint32_t FullSyncCount() const { return _fullSyncCount; }
   bool NoFiles() const { return _noFiles; }
   bool NoDelete() const { return _noDelete; }
   bool ChecksumEnabled() const { return _checksumEnabled; }
   bool AllocInfoEnabled() const { return _allocInfoEnabled; }

protected:
   ~RemoteStorageTest() override;

private:
   // A step's current disk: opening through it closes the disk it held,
   // and the holder closes its disk when it goes.
   struct DiskHolder {
      explicit DiskHolder(const TestContext& c)
         : context(c)
      {}
      ~DiskHolder() { Close(); }
      DiskHolder(const DiskHolder&) = delete;
      DiskHolder& operator=(const DiskHolder&) = delete;
      void Close();
      const TestContext& context;
      Kernix::Ref<LocalDisk> disk;
   };

   TavError InitGroupAndDisk(const TestContext& context);
   void RunGroup(const TestContext& context);
   void RunFinished();
   void RemoveGroup(const TestContext& context);
   TavError WaitForTask(const Zulat::MoRef* task);

   TavError CreateBaseDisk(const Path& base);
   void FullSync(const TestContext& context);
   void UnmapBaseDisk(const TestContext& context, const Path& base);
   void SimulateInstance(const TestContext& context, const Path& base, const Path& child, const Path& newChild);
   void LogAllocInfo(const TestContext& context, const Path& path, const std::string& label, bool read);
   LocalDisk* OpenDisk(DiskHolder& holder, const Path& path, bool read, bool newBorn);
   void WriteFile(const Path& path, uint32_t size);
   const uint8_t* RandomData(uint32_t length);

   TavError Write(LocalDisk& disk, Semaphore& sem, uint64_t offset, uint64_t length);
   TavError Unmap(LocalDisk& disk, Semaphore& sem, uint64_t offset, uint32_t length);
   TavError GetAllocatedBlocks(LocalDisk& disk, uint64_t offset, uint32_t chunkSize, uint32_t chunkCount,
                               Mirl_Vector* bits);
   TavError Checksum(LocalDisk& disk, uint64_t offset, uint32_t chunkSize, uint32_t chunkCount,
                     Tav_DigestType digestType);

   Kernix::Ref<StorageManagerImpl> _storageManager;
   // 1 MiB of random bytes, starting at a 4 KiB boundary of the vector:
   // disk writes go to the device unbuffered and need aligned memory.
   std::vector<uint8_t> _randomStore;
   uint8_t* _randomData = nullptr;
   std::vector<TestContext> _contexts;
   std::string _baseDiskType = "thick";
   std::vector<std::pair<uint64_t, uint64_t>> _unmapRegions;
   std::vector<std::pair<uint64_t, uint64_t>> _baseUnmapRegions;
   int64_t _diskSizeKB = 32768;
   int64_t _instanceSizeKB = 5120;
   uint32_t _instanceCount = 1;
   uint32_t _fullSyncCount = 1;
   bool _noFiles = false;
   bool _noDelete = false;
   bool _checksumEnabled = true;
   bool _allocInfoEnabled = true;
   Kernix::Ref<HostImpl> _localHost;
   uint32_t _running = 0;
   std::map<std::string, std::vector<double>> _timings;
};

} // namespace TavServer
