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
// anything is made. Without a local host the test stops after parsing.
//
// Threads: RunTest and the parser run on the start-up thread.
#pragma once

#include "shared/Path.h"
#include "shared/RankWaitableObjectImpl.h"
#include "shared/TavUUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TavServer {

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
   ~RemoteStorageTest() override = default;

private:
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
   bool _hasLocalHost = false;
   uint32_t _running = 0;
   std::map<std::string, std::vector<double>> _timings;
};

} // namespace TavServer
