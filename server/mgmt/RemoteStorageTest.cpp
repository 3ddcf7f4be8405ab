/*
 * Runs a storage load test on the local host from a configuration file and logs how long its steps
 * take. RunTest parses the file, prepares a directory, base disk and replication group per
 * context, runs RunGroup for them side by side on a work queue, then cleans up. In a run, full
 * syncs write the base disk, and simulated instances write to a child disk that is merged into the
 * base. Writes and unmaps are asynchronous: a step's semaphore limits them, and draining it waits
 * for them. The object's own lock guards the timings and the count of running groups.
 */
#include "server/mgmt/RemoteStorageTest.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "server/core/MaintenanceModes.h"
#include "platform/orv/Agent.h"
#include "platform/zulat/Format.h"
#include "platform/kernix/StringUtil.h"
#include "server/core/TavWorkQueue.h"
#include "server/host/HostAgentConnection.h"
#include "server/host/HostImpl.h"
#include "server/host/HostPickerOptions.h"
#include "server/mgmt/StorageManagerImpl.h"
#include "server/storage/LocalFile.h"
#include "server/storage/TargetDiskOptions.h"
#include "server/storage/UpdateBuffer.h"
#include "types/TavReplica.h"
#include "shared/TavLogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <condition_variable>
#include <atomic>
#include <algorithm>
#include <thread>

namespace TavServer {

using Kernix::Service::Logger;

namespace {

std::string Bracket(const Path& p) { return std::string("[") + p.Datastore() + "] " + p.RelPath(); }

// Splits at blanks, tabs, form feeds and line ends, so "unmap 0 1M" with the newline fgets leaves
// on it gives three tokens. No token is ever empty, which lets ParseConfigLine read t[0][0]
// without a length check; a blank line gives an empty vector.
std::vector<std::string> Tokens(const std::string& line)
{
   std::vector<std::string> out;
   size_t i = 0;
   while (i < line.size()) {
      i = line.find_first_not_of(" \r\n\t\f", i);
      if (i == std::string::npos) {
         break;
      }
      size_t end = line.find_first_of(" \r\n\t\f", i);
      if (end == std::string::npos) {
         end = line.size();
      }
      out.push_back(line.substr(i, end - i));
      i = end;
   }
   return out;
}

constexpr uint32_t kRandomBytes = 1048576;
constexpr uint32_t kAlignment = 4096;
constexpr uint32_t kBlock = 8192;
// A region is 256 blocks of 8192 bytes, so this value, kBlock and kBlocksPerRegion must change
// together. With kBlocksPerWrite at 8, a whole region takes 32 writes of 64 KiB.
constexpr uint64_t kRegion = 2097152;
constexpr uint32_t kBlocksPerRegion = 256;
// A zone is the span of one allocation query: 32768 regions of 2 MiB are 64 GiB, or 2^23 blocks of
// 8 KiB. The shifts by 23 in FullSync and LogAllocInfo express the same number and must follow it.
constexpr uint32_t kZoneRegions = 32768;
constexpr uint32_t kBlocksPerWrite = 8;
constexpr size_t kMapChars = 50;

// Disk operations issued and not completed, over the whole process.
std::atomic<uint64_t> g_unfinished{0};

template <class... A>
void Log(int level, std::string_view fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::RemoteStorageTestLog(), level, fmt, args...);
}

void Check(bool ok, const char* expr, int line)
{
   if (!ok)
      Kernix::AssertFailed(expr, "RemoteStorageTest", line);
}
// A macro, so that the text of the condition and the caller's line number reach the assertion
// message.
#define RST_ASSERT(cond) Check((cond), #cond, __LINE__)

// Waits until every unit of the step's semaphore is back.
void Drain(Semaphore& sem)
{
   // Holding the full count shows that no accepted write or unmap still has a unit, as their
   // completions post it. Two threads draining one semaphore could each hold a part and wait for
   // ever, so a semaphore must stay with one step. The second loop makes it usable again.
   for (uint32_t i = 0; i < sem.GetInitialCount(); ++i)
      sem.Acquire();
   for (uint32_t i = 0; i < sem.GetInitialCount(); ++i)
      sem.Post();
}

Kernix::Ref<Semaphore> StepSemaphore()
{
   // The count is the number of writes and unmaps a step may have in flight. A configured 0 is
   // raised to 1, as the first Acquire would otherwise never return.
   return Kernix::Ref<Semaphore>(new Semaphore(std::max(1u, TargetDiskOptions::diskQueueMaxSize)));
}

// A completion the caller waits for.
class Waiter {
public:
   void Done(TavError err)
   {
      std::lock_guard<std::mutex> g(_lock);
      _err = err;
      // Wait tests this flag and not the notification, so a completion that runs before Wait is
      // called is not lost.
      _done = true;
      _cond.notify_all();
   }
   TavError Wait()
   {
      std::unique_lock<std::mutex> g(_lock);
      _cond.wait(g, [this] { return _done; });
      return _err;
   }

private:
   std::mutex _lock;
   std::condition_variable _cond;
   bool _done = false;
   TavError _err;
};

// Starts one disk call through start, handing it the completion, and waits
// for that completion. A call refused at once gives its error and is not
// waited for.
TavError CallAndWait(const std::function<TavError(std::function<void(TavError)>)>& start)
{
   ++g_unfinished;
   // Shared with the completion, which may still be inside Done when the waiting thread wakes and
   // returns; a Waiter on this stack could be destroyed under it.
   auto waiter = std::make_shared<Waiter>();
   TavError err = start([waiter](TavError result) {
      if (result)
         result.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      // Counted down before Done, so the call is already off the count when the caller resumes.
      --g_unfinished;
      waiter->Done(result);
   });
   if (err)
      return err;
   waiter->Wait();
   return TavError::NONE;
}

std::string Fixed(double v)
{
   char text[64];
   std::snprintf(text, sizeof(text), "%.1lf", v);
   return text;
}

} // namespace

// Fills the random block once and looks up the local host. Without a storage manager _localHost
// stays null, which RunTest checks before a step uses it. The store is 4096 bytes larger than the
// block, so an aligned start still leaves the full 1 MiB.
RemoteStorageTest::RemoteStorageTest()
   : RankWaitableObjectImpl(LockRank::LEAF),
     _storageManager(StorageManagerImpl::GetIfCreated()),
     _randomStore(kRandomBytes + kAlignment)
{
   const uintptr_t at = reinterpret_cast<uintptr_t>(_randomStore.data());
   // Moves up to the next 4 KiB boundary: an address 16 bytes past one advances by 4080. The outer
   // remainder gives 0 instead of 4096 for an address already aligned. The pointer leads into
   // _randomStore, so that vector must not be resized.
   _randomData = _randomStore.data() + ((kAlignment - at % kAlignment) % kAlignment);
   for (uint32_t i = 0; i < kRandomBytes; ++i)
      _randomData[i] = static_cast<uint8_t>(std::rand());
   if (_storageManager)
      _localHost = _storageManager->GetHost(StorageMap::kLocalHostId);
}

RemoteStorageTest::~RemoteStorageTest() = default;

// Reads a decimal count with an optional unit letter and returns bytes: "8K" is 8192, a plain "10"
// is 10, and 'S' counts units of 512. Text that is malformed or too large gives no value.
std::optional<int64_t> RemoteStorageTest::ParseSize(const std::string& text)
{
   if (text.empty()) {
      return std::nullopt;
   }
   int64_t unit = 1;
   std::string digits = text;
   switch (text.back()) {
      case 'S': unit = 512; break;
      case 'K': unit = 1024; break;
      case 'M': unit = 1048576; break;
      case 'G': unit = 1073741824; break;
      default: break;
   }
   if (unit != 1) {
      digits.pop_back();
   }
   // The unit letter is gone by now, so a lone "K" is empty here, while "-1" and "8k" fail on the
   // character that is not a digit.
   if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
   }
   errno = 0;
   const long long v = std::strtoll(digits.c_str(), nullptr, 10);
   // strtoll reports a number beyond its range through errno, which it does not clear on success,
   // hence the reset above. The division tests the product before it is formed: with 'G' the
   // largest count accepted is 8589934591.
   if (errno != 0 || v > std::numeric_limits<int64_t>::max() / unit) {
      return std::nullopt;
   }
   return v * unit;
}

// Applies one line to the settings and returns an error text, or no value when the line was
// accepted or is blank or a '#' comment. Sizes are only stored here; whether they fit together is
// left to CheckSizes.
std::optional<std::string> RemoteStorageTest::ParseConfigLine(const std::string& line)
{
   const std::vector<std::string> t = Tokens(line);
   if (t.empty() || t[0][0] == '#') {
      return std::nullopt;
   }
   const std::string& cmd = t[0];
   const size_t args = t.size() - 1;
   const std::string wrongCount = "Incorrect number of arguments on line '" + line + "'";
   const std::string badArgument = "Incorrect argument on line '" + line + "'";
   Kernix::Service::Logger* log = TavLogger::RemoteStorageTestLog();

   if (cmd == "directories") {
      if (args != 3) {
         return wrongCount;
      }
      const std::string& datastore = t[1];
      const std::string& prefix = t[2];
      // atoi gives 0 for text that is not a number, which the lower bound below then refuses.
      const int count = std::atoi(t[3].c_str());
      // The test's groups and disks live on the datastore, as a replicating
      // group's do: the storage manager is told of it before anything is made.
      if (_storageManager) {
         _storageManager->AddConfiguredDatastore(datastore);
      }
      if (count < 1 || count > 1000) {
         return "Bad number of directories '" + t[3] + "' on line ', " + line + "'";
      }
      for (int i = 1; i <= count; ++i) {
         char number[16];
         // Pads to two digits from 10 directories and to three from 100: 12 directories end in -01
         // to -12, 100 in -001 to -100.
         std::snprintf(number, sizeof(number), count >= 100 ? "%03d" : count >= 10 ? "%02d" : "%d", i);
         TestContext ctx;
         ctx.directory = Path(datastore, prefix + "-" + number);
         if (!ctx.directory.IsValid() ||
             StringToGroupID("local-test-fake-group-" + std::to_string(i), ctx.groupId).IsError() ||
             StringToDiskID("local-test-fake-disk-" + std::to_string(i), ctx.diskId).IsError()) {
            return badArgument;
         }
         _contexts.push_back(ctx);
         Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Added path %1", Bracket(ctx.directory));
      }
      return std::nullopt;
   }
   if (cmd == "disk-size" || cmd == "instance-size" || cmd == "instances" || cmd == "full-syncs") {
      if (args != 1) {
         return wrongCount;
      }
      // Sizes are in KB and take no unit letter, unlike the unmap regions, which go through
      // ParseSize.
      const int64_t v = std::atoi(t[1].c_str());
      if (cmd == "disk-size") {
         _diskSizeKB = v;
         Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Base disk size set to %1", v);
      } else if (cmd == "instance-size") {
         _instanceSizeKB = v;
         Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Instance size set to %1", v);
      } else if (cmd == "instances") {
         _instanceCount = static_cast<uint32_t>(v);
         Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Instance count set to %1", _instanceCount);
      } else {
         _fullSyncCount = static_cast<uint32_t>(v);
         Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Full sync count set to %1", _fullSyncCount);
      }
      return std::nullopt;
   }
   if (cmd == "base-disk-type") {
      if (args != 1) {
         return "Inocrrect number of arguments on line '" + line + "'";
      }
      if (t[1] != "thick" && t[1] != "thin") {
         return badArgument;
      }
      _baseDiskType = t[1];
      return std::nullopt;
   }
   if (cmd == "affinity") {
      if (args != 1) {
         return wrongCount;
      }
      const double v = std::atof(t[1].c_str());
      // The negated comparison also refuses NaN, which atof can return; a test for v < 0.0 would
      // let it through.
      if (!(v >= 0.0)) {
         return "Assert Failed: 'cfgHostAffinity >= 0.0' @ RemoteStorageTest";
      }
      if (!(v <= 1.0)) {
         return "Assert Failed: 'cfgHostAffinity <= 1.0' @ RemoteStorageTest";
      }
      HostPickerOptions::hostAffinity = v;
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Setting host affinity to %1", v);
      return std::nullopt;
   }
   if (cmd == "no-checksum") {
      // Besides skipping the digests, this keeps FullSync from writing data and relaxes the disk
      // size rule in CheckSizes.
      _checksumEnabled = false;
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Checksum is disabled.");
      return std::nullopt;
   }
   if (cmd == "no-allocation-info") {
      _allocInfoEnabled = false;
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Getting allocation information is disabled.");
      return std::nullopt;
   }
   if (cmd == "no-files") {
      _noFiles = true;
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Disabling config files.");
      return std::nullopt;
   }
   if (cmd == "no-delete") {
      // Keeps the merged child disks, the instance files and the group directories. Base and child
      // disks found from an earlier run are still deleted before new ones are made.
      _noDelete = true;
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Disabling deletes. Manual cleanup necessary.");
      return std::nullopt;
   }
   if (cmd == "with-precompress") {
      Kernix::Service::Log(log, Logger::LEVEL_VERBOSE, "Enabling precompression.");
      return std::nullopt;
   }
   if (cmd == "unmap" || cmd == "base-unmap") {
      if (args == 0 || args % 2 != 0) {
         return wrongCount;
      }
      // Pairs are collected apart first, so a line with one bad pair adds none of its regions.
      // "unmap 0 1M 4M 64K" adds (0, 1048576) and (4194304, 65536); a repeated command adds to the
      // earlier regions.
      std::vector<std::pair<uint64_t, uint64_t>> regions;
      for (size_t i = 1; i + 1 < t.size(); i += 2) {
         const std::optional<int64_t> offset = ParseSize(t[i]);
         const std::optional<int64_t> length = ParseSize(t[i + 1]);
         // Lengths are issued as 32-bit byte counts.
         if (!offset || !length || *length > int64_t{std::numeric_limits<uint32_t>::max()}) {
            return badArgument;
         }
         regions.emplace_back(static_cast<uint64_t>(*offset), static_cast<uint64_t>(*length));
      }
      auto& target = cmd == "unmap" ? _unmapRegions : _baseUnmapRegions;
      target.insert(target.end(), regions.begin(), regions.end());
      return std::nullopt;
   }
   return "Unknown command on line '" + line + "'";
}

// Applies the file line by line. A file that cannot be opened, a refused line or unfit sizes end
// in PanicExit, and the code relies on that call not returning: it would otherwise go on with a
// null or closed file.
void RemoteStorageTest::ParseConfigFile(const std::string& path)
{
   Kernix::Service::Log(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_INFO, "Parsing config file %1", path);
   std::FILE* f = std::fopen(path.c_str(), "rt");
   if (f == nullptr) {
      Kernix::PanicExit("Could not open config file " + path);
   }
   char buffer[1000];
   while (std::fgets(buffer, sizeof(buffer), f) != nullptr) {
      if (std::optional<std::string> failure = ParseConfigLine(buffer)) {
         std::fclose(f);
         Kernix::PanicExit(*failure);
      }
   }
   std::fclose(f);
   // Checked after the last line, because no-checksum may come after disk-size and changes which
   // sizes are allowed.
   if (std::optional<std::string> failure = CheckSizes()) {
      Kernix::PanicExit(*failure);
   }
}

std::optional<std::string> RemoteStorageTest::CheckSizes() const
{
   // A checksummed full sync covers whole 2 MiB regions, and an instance
   // draws distinct 8 KiB blocks from the base disk.
   if (_diskSizeKB < 8 || (_checksumEnabled && _diskSizeKB % 2048 != 0)) {
      return "Base disk size " + std::to_string(_diskSizeKB) + " KB cannot be tested" +
             (_checksumEnabled ? " (a positive multiple of 2048 KB is needed)" : " (at least 8 KB is needed)");
   }
   // PickWriteOffsets depends on this bound, as it cannot draw more distinct blocks than the disk
   // has. An instance size of 0 is allowed and writes no blocks.
   if (_instanceSizeKB < 0 || _instanceSizeKB > _diskSizeKB) {
      return "Instance size " + std::to_string(_instanceSizeKB) + " KB does not fit the base disk of " +
             std::to_string(_diskSizeKB) + " KB";
   }
   return std::nullopt;
}

// Logs one finished step and stores its length under the operation's name for PrintAverages. Times
// are monotonic microseconds, so a difference of 2500000 is 2.5 seconds. The name is the key:
// steps with the same name are averaged together over all groups.
void RemoteStorageTest::RecordTiming(const std::string& operation, const Path& directory, uint64_t startUs,
                                     const std::string& suffix)
{
   const uint64_t now = Kernix::System::GetMonotonicTime();
   const double took = static_cast<double>(now - startUs) / 1000000.0;
   const std::string tail = suffix.empty() ? "" : " " + suffix;
   const double wait = static_cast<double>(Kernix::System::GetMonotonicTime() - now) / 1000000.0;
   Kernix::Service::Log(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_INFO,
                        "%1 : operation '%2' completed (took %3 seconds + %5 wait).%4", Bracket(directory), operation,
                        Fixed(took), tail, Fixed(wait));
   // Groups record their steps at the same time. Only the map needs the lock, so the logging above
   // stays outside it.
   Kernix::System::ScopedLock guard(*this);
   _timings[operation].push_back(took);
}

void RemoteStorageTest::PrintAverages()
{
   // Works on a copy taken under the lock, so the lock is not held while the lines are logged.
   std::map<std::string, std::vector<double>> timings;
   {
      Kernix::System::ScopedLock guard(*this);
      timings = _timings;
   }
   for (const auto& [name, values] : timings) {
      double sum = 0;
      for (double v : values) {
         sum += v;
      }
      Kernix::Service::Log(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_INFO,
                           "Average time for '%1': %2 seconds  (%3 data points)", name,
                           Fixed(values.empty() ? 0.0 : sum / static_cast<double>(values.size())), values.size());
   }
}

uint64_t RemoteStorageTest::UnfinishedOperations() { return g_unfinished.load(); }

// Blocks until the groups are done. They are prepared and removed one after another on this thread
// and only run side by side, so RunGroup and what it calls must cope with concurrency. A failed
// preparation ends the test before any group has run.
void RemoteStorageTest::RunTest(const std::string& configFile)
{
   const uint64_t start = Kernix::System::GetMonotonicTime();
   ParseConfigFile(configFile);
   Log(Logger::LEVEL_INFO, "Initializing test");
   // A local host whose agent never answered can make nothing: every disk
   // and directory of the test goes through it.
   if (!_localHost || !_localHost->IsAccessible()) {
      Log(Logger::LEVEL_ERROR, "No connection to local kelpd");
      return;
   }
   for (const TestContext& context : _contexts) {
      TavError err = InitGroupAndDisk(context);
      if (err) {
         err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
         return;
      }
   }
   Log(Logger::LEVEL_INFO, "Starting test");
   {
      // Held from the first Queue call until Wait, so a group that finishes early is stopped in
      // RunFinished and cannot lower _running before it has been counted up.
      Kernix::System::ScopedLock guard(*this);
      _running = 0;
      // The queued tasks hold this reference and a copy of their context, so the test object stays
      // alive until the last task has let go.
      Kernix::Ref<RemoteStorageTest> self(this);
      for (const TestContext& context : _contexts) {
         TavWorkQueue::Queue(TavWorkQueue::UpdateWorkQueue, false, [self, context] { self->RunGroup(context); });
         ++_running;
      }
      while (_running != 0)
         Wait();
   }
   PrintAverages();
   Log(Logger::LEVEL_INFO, "Test complete, cleaning up.");
   for (const TestContext& context : _contexts)
      RemoveGroup(context);
   PrintAverages();
   Log(Logger::LEVEL_INFO, "Done (%1 unfinished operations) in %2 seconds.", g_unfinished.load(),
       Fixed(static_cast<double>(Kernix::System::GetMonotonicTime() - start) / 1000000.0));
}

// Prepares one context: the directory, a fresh base disk, then a replication group created through
// the server's own replication manager object. The disk comes before the group because the group's
// spec names it by path.
TavError RemoteStorageTest::InitGroupAndDisk(const TestContext& context)
{
   RST_ASSERT(_localHost != nullptr);
   // The outcome is not acted on, so a directory left by an earlier run does not stop the
   // preparation.
   _localHost->MakeDirectory(context.directory, false).Ignored(TavLogger::RemoteStorageTestLog());
   Log(Logger::LEVEL_INFO, "Initializing group %1 and disk in %2 (base disk size: %3 KB)", ::ToString(context.groupId),
       Bracket(context.directory), _diskSizeKB);
   const Path base = context.directory.Join("base.zimg");
   TavError err =
      _storageManager->DeleteDisk(base, kDefaultDiskOpFlags, FileSystemDisk::DeleteDiskParams(), ProgressCallback());
   // DiskNotFound means there was no old base disk to remove and counts as success.
   if (err && !err.Is(TavErrorClass::Tav, TavErrorCode::DiskNotFound))
      return err;
   err = CreateBaseDisk(base);
   if (err)
      return err;

   using namespace Tav::Replica;
   auto location = [](const Path& p) {
      Kernix::Ref<HostFilePathLocation> loc(new HostFilePathLocation());
      loc->hostDatastoreUUID = p.Datastore();
      loc->hostPathname = p.RelPath();
      return Kernix::Ref<Location>(loc);
   };
   Kernix::Ref<GroupSpec> spec(new GroupSpec());
   spec->id = ::ToString(context.groupId);
   spec->rpo = 60;
   spec->clientEncryptionRequired = false;
   Kernix::Ref<VirtualMachineSpec> vm(new VirtualMachineSpec());
   vm->virtualMachineIdent = new IdentSpec();
   vm->virtualMachineIdent->id = ::ToString(context.groupId);
   vm->virtualMachineIdent->location = location(context.directory);
   vm->replicatedDisks = new Zulat::DataArray<DiskSpec>();
   Kernix::Ref<DiskSpec> disk(new DiskSpec());
   disk->diskIdent = new IdentSpec();
   disk->diskIdent->id = ::ToString(context.diskId);
   disk->diskIdent->location = location(base);
   disk->allocationType = std::string("thin");
   // The spec takes bytes while the setting is in KB: 2048 becomes 2097152.
   disk->capacity = static_cast<long>(_diskSizeKB * 1024);
   vm->replicatedDisks->items.push_back(disk);
   spec->vms = new Zulat::DataArray<VirtualMachineSpec>();
   spec->vms->items.push_back(vm);

   Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject("TavServer");
   auto* manager = dynamic_cast<ReplicationManager*>(object.get());
   if (manager == nullptr)
      return TavError::New().Comment("No replication manager (id: TavServer)");
   Kernix::Ref<Zulat::MoRef> task;
   // Creation can fail by an exception or inside its task; both end up in err, so the group id is
   // attached in one place.
   try {
      manager->CreateReplicationGroup(spec.get(), task);
      err = WaitForTask(task.get());
   } catch (const Kernix::Exception& e) {
      err = TavError::New(e);
   }
   if (err) {
      err.SetGroupID(context.groupId);
      return err.Comment("On creating group");
   }
   Log(Logger::LEVEL_INFO, "Created replication group for %1", ::ToString(context.groupId));
   return TavError::NONE;
}

// One group's whole run on a work queue thread: the full syncs, the base unmaps, then the
// instances. RunTest counts on one RunFinished call per run, so a new early return must make it
// too, or RunTest waits for ever.
void RemoteStorageTest::RunGroup(const TestContext& context)
{
   RST_ASSERT(_localHost != nullptr);
   Log(Logger::LEVEL_INFO, "%1 : starting run", Bracket(context.directory));
   const uint64_t start = Kernix::System::GetMonotonicTime();
   const Path base = context.directory.Join("base.zimg");
   Path child = context.directory.Join("child.zimg");
   for (uint32_t i = 0; i < _fullSyncCount; ++i)
      FullSync(context);
   UnmapBaseDisk(context, base);
   TavError err = _localHost->DeleteDisk(child, FileSystemDisk::DeleteDiskParams(), ProgressCallback());
   if (err && !err.Is(TavErrorClass::Tav, TavErrorCode::DiskNotFound)) {
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      RunFinished();
      return;
   }
   err = _localHost->CreateChildDisk(child, base, kDefaultDiskOpFlags, FileSystemDisk::ChildDiskParams());
   if (err) {
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      RunFinished();
      return;
   }
   // The disk an instance adds is the one the next instance writes to. The first writes to
   // child.zimg, puts a new disk A on it and merges child.zimg into the base; the second writes to
   // A and puts B on it.
   for (uint32_t i = 0; i < _instanceCount; ++i) {
      const Path newChild = context.directory.Join(Kernix::StringUtil::GenerateUuid() + ".zimg");
      SimulateInstance(context, base, child, newChild);
      LogAllocInfo(context, base, "after consolidation", false);
      LogAllocInfo(context, base, "after consolidation", true);
      child = newChild;
   }
   RecordTiming("_: test run", context.directory, start, "");
   RunFinished();
}

void RemoteStorageTest::RunFinished()
{
   // The count changes under the lock RunTest waits with, so the signal cannot fall between its
   // test of _running and its Wait.
   Kernix::System::ScopedLock guard(*this);
   --_running;
   Signal();
}

// Logs errors instead of returning them, so the remaining groups are still cleaned up. The group
// goes first, while its files exist; the directory is deleted afterwards even if removing the
// group failed, unless no-delete is set.
void RemoteStorageTest::RemoveGroup(const TestContext& context)
{
   RST_ASSERT(_localHost != nullptr);
   const std::string id = "Tav.Replica.Group." + ::ToString(context.groupId);
   Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(id);
   auto* group = dynamic_cast<Tav::Replica::ReplicationGroup*>(object.get());
   TavError err;
   if (group == nullptr) {
      err = TavError::NewTav(TavErrorCode::NoSuchGroup).Comment("No group object (id: %1)", id);
   } else {
      Kernix::Ref<Zulat::MoRef> task;
      try {
         group->Remove(Kernix::Optional<bool>(false), task);
         err = WaitForTask(task.get());
      } catch (const Kernix::Exception& e) {
         err = TavError::New(e);
      }
   }
   if (err) {
      err.SetGroupID(context.groupId);
      err.Comment("On removing group").Ignored(TavLogger::RemoteStorageTestLog());
   }
   if (!_noDelete) {
      _localHost->DeleteDirectory(context.directory, HostImpl::FileOpOptions())
         .Ignored(TavLogger::RemoteStorageTestLog());
   }
}

// Looks at the task twice a second for as long as it runs and returns the error it ended with. A
// task that has already ended is seen on the first look, without a sleep.
TavError RemoteStorageTest::WaitForTask(const Zulat::MoRef* ref)
{
   if (ref == nullptr)
      return TavError::New().Comment("No task");
   Kernix::Ref<Zulat::ManagedObject> object = LookupServerObject(ref->GetId());
   auto* task = dynamic_cast<Tav::Replica::Task*>(object.get());
   if (task == nullptr)
      return TavError::New().Comment("No task object (id: %1)", ref->GetId());
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   for (;;) {
      task->GetInfo(info);
      // Relies on the order of the State enumeration: the values after running must be final ones.
      // While there is no info yet, the loop looks again.
      if (info && info->state > Tav::Replica::TaskInfo::State::running)
         break;
      std::this_thread::sleep_for(std::chrono::microseconds(500000));
   }
   if (info->state != Tav::Replica::TaskInfo::State::error)
      return TavError::NONE;
   return TavError::New()
      .Comment("%1", Zulat::SerializeFormatter::Format(info->result.get()))
      .Comment("%1", Zulat::SerializeFormatter::Format(info->error.get()));
}

// ---- the simulated operations -----------------------------------------------------

const uint8_t* RemoteStorageTest::RandomData(uint32_t length)
{
   // A random place of the block, on a 4 KiB boundary for the device.
   const uint32_t at = static_cast<uint32_t>(std::rand()) % (kRandomBytes - length);
   // Rounding down keeps the slice inside the block: a draw of 10000 becomes 8192. The length must
   // be below 1 MiB, as the divisor above would otherwise be 0 or wrap around.
   return _randomData + (at - at % kAlignment);
}

// Does nothing without a disk, so OpenDisk can call it on a fresh holder. The disk is closed only
// after WaitForIdle has returned.
void RemoteStorageTest::DiskHolder::Close()
{
   if (!disk)
      return;
   disk->Stop();
   disk->WaitForIdle();
   disk->Close().Ignored(TavLogger::RemoteStorageTestLog());
   disk = nullptr;
}

// Opens a disk in the holder, closing the one it had, so a holder has at most one at a time. The
// returned pointer is borrowed and good only until the holder opens or closes again. Null means a
// failure that has already been logged.
LocalDisk* RemoteStorageTest::OpenDisk(DiskHolder& holder, const Path& path, bool read, bool newBorn)
{
   holder.Close();
   holder.disk = new LocalDisk(holder.context.groupId, holder.context.diskId, path, std::string(), newBorn);
   TavError err = holder.disk->Open(read, true, true);
   if (!err)
      err = holder.disk->ResetCidMismatch();
   if (err) {
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      // Nothing is in flight on a disk that did not open.
      holder.disk = nullptr;
      return nullptr;
   }
   return holder.disk.get();
}

// Queues one write of random data, blocking only for a free unit. The returned error tells that
// the disk refused the write; a write that fails later is logged by its completion. The length
// must fit 32 bits, and callers pass at most 64 KiB.
TavError RemoteStorageTest::Write(LocalDisk& disk, Semaphore& sem, uint64_t offset, uint64_t length)
{
   ++g_unfinished;
   sem.Acquire();
   const uint32_t len = static_cast<uint32_t>(length);
   auto* buffer = new DiskUpdateBuffer(&disk.DiskId(), RandomData(len), offset, len, len,
                                       Kernix::System::GetMonotonicTime(), std::function<void()>());
   // The completion keeps the semaphore alive: FullSync can return on an error while earlier
   // writes are still out, and they post to it afterwards.
   Kernix::Ref<Semaphore> unit(&sem);
   TavError err = disk.AddWrite(buffer, [buffer, unit](TavError result) {
      if (result)
         result.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      --g_unfinished;
      // An accepted buffer is the completion's to free. The unit is posted last, so once the
      // semaphore is drained the buffers of the accepted writes are gone.
      if (buffer->Owner() != nullptr)
         buffer->OwnerRelease();
      delete buffer;
      unit->Post();
   });
   if (err) {
      // Relies on a refused write not running its completion, which would post the unit and delete
      // the buffer a second time.
      sem.Post();
      delete buffer;
   }
   return err;
}

// Works like Write but has no buffer to own. ParseConfigLine has already limited configured
// lengths to 32 bits.
TavError RemoteStorageTest::Unmap(LocalDisk& disk, Semaphore& sem, uint64_t offset, uint32_t length)
{
   ++g_unfinished;
   sem.Acquire();
   Kernix::Ref<Semaphore> unit(&sem);
   TavError err = disk.AddUnmap(offset, length, [unit](TavError result) {
      if (result)
         result.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      --g_unfinished;
      unit->Post();
   });
   if (err)
      sem.Post();
   return err;
}

// Waits for the answer, because bits belongs to the caller, which reads it right afterwards and
// takes a set bit as an allocated chunk.
TavError RemoteStorageTest::GetAllocatedBlocks(LocalDisk& disk, uint64_t offset, uint32_t chunkSize,
                                               uint32_t chunkCount, Mirl_Vector* bits)
{
   return CallAndWait([&](std::function<void(TavError)> done) {
      return disk.GetAllocatedBlocks(offset, chunkSize, chunkCount, bits, std::move(done));
   });
}

// The digests are dropped; only the work of computing them counts here. With checksums disabled it
// succeeds at once without touching the disk.
TavError RemoteStorageTest::Checksum(LocalDisk& disk, uint64_t offset, uint32_t chunkSize, uint32_t chunkCount,
                                     Tav_DigestType digestType)
{
   if (!_checksumEnabled)
      return TavError::NONE;
   return CallAndWait([&](std::function<void(TavError)> done) {
      return disk.Checksum(offset, chunkSize, chunkCount, digestType,
                           [done = std::move(done)](TavError result, std::vector<uint8_t>) { done(result); });
   });
}

TavError RemoteStorageTest::CreateBaseDisk(const Path& base)
{
   RST_ASSERT(_localHost != nullptr);
   HostImpl& host = *_localHost;
   // Declared outside the try block for the catch below, which passes on the generation of the
   // agent connection in use, or 0 if the failure came before there was one.
   uint64_t generation = 0;
   Kernix::Ref<RemoteTask> task;
   try {
      // The read lock covers finding the agent and starting the task. It ends with the try block,
      // so the wait for the creation does not hold it.
      Kernix::System::ScopedReadLock lock(host.HostLock());
      host.CheckNotRemoved();
      Kernix::Ref<HostAgentConnection> agent = host.GetAgentConnectionLocked();
      generation = agent->GetGeneration();
      const std::string type = _baseDiskType == "thick" ? Orv::VirtualDiskManager::VIRTUALDISKTYPE_THICK
                                                        : Orv::VirtualDiskManager::VIRTUALDISKTYPE_THIN;
      Log(Logger::LEVEL_INFO, "Base disk type is (%1)", type);
      Zulat::SoapNode spec("spec", std::string(), "FileBackedVirtualDiskSpec");
      spec.Add("diskType", type);
      spec.Add("adapterType", Orv::VirtualDiskManager::VIRTUALDISKADAPTERTYPE_PARALLELSCSI);
      spec.AddInt("capacityKb", _diskSizeKB);
      Zulat::SoapNode returned = agent->GetVirtualDiskManager()->Call(
         "CreateVirtualDisk_Task", {Zulat::SoapNode("name", base.BracketPath()), spec});
      Kernix::Ref<Zulat::MoRef> ref = returned.AsRef();
      task = host.StartRemoteTask(ref.get(), std::vector<std::string>{base.Datastore()}, false, ProgressCallback());
   } catch (const Kernix::Exception& e) {
      return host.ErrorFromHostFault(e, generation).Comment("Failed to create disk %1", base.BracketPath());
   }
   RemoteTask::Result result;
   TavError err = host.WaitRemoteTaskChecked(task.get(), result);
   return err ? err.Comment("Failed to create disk %1", base.BracketPath()) : TavError::NONE;
}

// Walks the base disk zone by zone: one query finds a zone's allocated regions, and those are
// checksummed and overwritten with random data. An error abandons this sync only; RunGroup carries
// on with its next step.
void RemoteStorageTest::FullSync(const TestContext& context)
{
   Log(Logger::LEVEL_INFO, "%1 : starting full sync", Bracket(context.directory));
   Kernix::Ref<Semaphore> sem = StepSemaphore();
   const uint64_t start = Kernix::System::GetMonotonicTime();
   const Path base = context.directory.Join("base.zimg");
   DiskHolder holder(context);
   LocalDisk* disk = OpenDisk(holder, base, false, true);
   if (disk == nullptr) {
      Log(Logger::LEVEL_ERROR, "%1 : aborting run", Bracket(context.directory));
      return;
   }
   const uint32_t sizeKB = static_cast<uint32_t>(_diskSizeKB);
   const uint64_t blocks = sizeKB / 8;
   const uint64_t diskBytes = uint64_t{sizeKB} * 1024;
   // Regions and zones round up. A disk of 100 GiB has 13107200 blocks, which make 51200 regions
   // in 2 zones: 32768 in the first and the remaining 18432 in the second.
   uint64_t regions = (blocks + kBlocksPerRegion - 1) / kBlocksPerRegion;
   const uint64_t zones = (blocks + (uint64_t{1} << 23) - 1) >> 23;
   std::unique_ptr<Mirl_Vector, void (*)(Mirl_Vector*)> bits(Mirl_Alloc(kZoneRegions), Mirl_Free);
   Log(Logger::LEVEL_VERBOSE, "%1 : %2 allocation zones, %3 checksum regions", base.BracketPath(), zones, regions);
   uint64_t offset = 0;
   for (uint64_t zone = 0; zone < zones; ++zone) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(regions, kZoneRegions));
      if (_allocInfoEnabled) {
         TavError err = GetAllocatedBlocks(*disk, offset, kRegion, n, bits.get());
         if (err) {
            err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
            Log(Logger::LEVEL_ERROR, "%1: aborting run", Bracket(context.directory));
            return;
         }
      } else {
         Mirl_SetExtentFast(bits.get(), 0, n);
      }
      if (!_checksumEnabled) {
         // No data is written in this mode; the counters are set to their end values so that the
         // closing check holds.
         regions = 0;
         offset = diskBytes;
         Mirl_ClearAll(bits.get());
         continue;
      }
      uint64_t bit = 0;
      uint64_t from = 0;
      // The bit is compared with n as well, since the vector has room for 32768 bits and the last
      // zone may use fewer.
      while (from < n && Mirl_NextBit64(bits.get(), from, &bit) && bit < n) {
         from = bit + 1;
         const uint64_t regionStart = offset + bit * kRegion;
         const uint64_t regionBlocks =
            regionStart + kRegion > diskBytes ? (diskBytes - regionStart) / kBlock : kBlocksPerRegion;
         if (regionBlocks == 0)
            break;
         // The checksum is waited for while the writes after it are only queued. If it is refused,
         // the loop condition skips the region's writes.
         TavError err = Checksum(*disk, regionStart, kBlock, static_cast<uint32_t>(regionBlocks), TAV_DIGEST_SHA512);
         for (uint64_t k = 0; !err && k < regionBlocks; k += kBlocksPerWrite) {
            const uint64_t piece = std::min<uint64_t>(kBlocksPerWrite, regionBlocks - k);
            err = Write(*disk, *sem, regionStart + k * kBlock, piece * kBlock);
         }
         if (err) {
            err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
            Log(Logger::LEVEL_ERROR, "%1: aborting run", Bracket(context.directory));
            return;
         }
      }
      regions -= n;
      offset += uint64_t{n} * kRegion;
      Mirl_ClearAll(bits.get());
   }
   // The walk must end exactly at the end of the disk: for 4 MiB, regions goes from 2 to 0 and
   // offset reaches 4194304. The message names whichever value is off, regions first.
   if (regions != 0 || offset != diskBytes) {
      Kernix::PanicExit("Assert Failed: '" +
                        std::string(regions != 0 ? "regions == 0" : "offset == Tav_KToBytes(_diskSizeKB)") +
                        "' @ RemoteStorageTest values are " + std::to_string(regions != 0 ? regions : offset) +
                        " and " + std::to_string(regions != 0 ? 0 : diskBytes));
   }
   // Waits for the queued writes, so the recorded time includes their completion and not only
   // their issue.
   Drain(*sem);
   RecordTiming("Full sync: data transfer", context.directory, start, "");
}

// Does nothing unless base-unmap regions are configured. A refused region turns the status to
// FAILURE, and the remaining ones are still tried.
void RemoteStorageTest::UnmapBaseDisk(const TestContext& context, const Path& base)
{
   if (_baseUnmapRegions.empty())
      return;
   Log(Logger::LEVEL_INFO, "%1 : starting unmap for base disk", Bracket(context.directory));
   Kernix::Ref<Semaphore> sem = StepSemaphore();
   const uint64_t start = Kernix::System::GetMonotonicTime();
   LogAllocInfo(context, base, "before UNMAP", true);
   bool failed = false;
   {
      DiskHolder holder(context);
      LocalDisk* disk = OpenDisk(holder, base, true, false);
      if (disk == nullptr) {
         Log(Logger::LEVEL_ERROR, "%1 : aborting run", Bracket(context.directory));
         return;
      }
      for (const auto& [offset, length] : _baseUnmapRegions) {
         TavError err = Unmap(*disk, *sem, offset, static_cast<uint32_t>(length));
         if (err) {
            err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
            failed = true;
         }
      }
      // Drained while the holder still has the disk open. The block then ends the holder before
      // LogAllocInfo opens the same disk with its own.
      Drain(*sem);
   }
   LogAllocInfo(context, base, "after UNMAP", true);
   RecordTiming("Instance: base disk unmap", context.directory, start,
                std::string("Status: ") + (failed ? "FAILURE" : "SUCCESS"));
}

// Returns the byte offsets of distinct random blocks in rising order. Sizes round down to whole 8
// KB blocks, so an instance of 20 KB gives two offsets and one of 4 KB gives none.
std::vector<uint64_t> RemoteStorageTest::PickWriteOffsets()
{
   const int32_t blocks = static_cast<int32_t>(_diskSizeKB / 8);
   const int32_t count = static_cast<int32_t>(_instanceSizeKB / 8);
   std::vector<uint64_t> out;
   if (blocks <= 0 || count <= 0)
      return out;
   // On a 2048 KB disk with 256 blocks, an 80 KB instance needs 10, below the limit of 64, and
   // draws until the set holds them; under a quarter of the draws can be expected to repeat. From
   // 64 blocks on, the shuffle below avoids repeats altogether.
   if (count < blocks / 4) {
      std::set<int32_t> picked;
      while (static_cast<int32_t>(picked.size()) < count)
         picked.insert(std::rand() % blocks);
      for (int32_t b : picked)
         out.push_back(uint64_t(b) * kBlock);
      return out;
   }
   std::vector<uint64_t> all(static_cast<size_t>(blocks));
   for (int32_t i = 0; i < blocks; ++i)
      all[static_cast<size_t>(i)] = uint64_t(i) * kBlock;
   // Place i is swapped with a random place from i onwards, so the first count places end up with
   // distinct blocks. The count must not exceed blocks, or the divisor would reach 0; CheckSizes
   // ensures that.
   for (int32_t i = 0; i < count; ++i)
      std::swap(all[static_cast<size_t>(i)], all[static_cast<size_t>(i + std::rand() % (blocks - i))]);
   all.resize(static_cast<size_t>(count));
   std::sort(all.begin(), all.end());
   return all;
}

// Writes random data in pieces of up to 8 KiB: 9000 bytes go out as 8192 and 808. A file that
// cannot be opened is logged and skipped.
void RemoteStorageTest::WriteFile(const Path& path, uint32_t size)
{
   Kernix::Ref<LocalFile> file(new LocalFile(path));
   TavError err = file->OpenClear(0);
   if (err) {
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      return;
   }
   for (uint32_t offset = 0; offset < size; offset += kBlock) {
      err = file->WriteBuffer(offset, std::min(kBlock, size - offset), RandomData(kBlock));
   }
   if (err)
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
   err = file->Close();
   if (err)
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
}

// One simulated instance: small files, then writes and unmaps on child, then newChild is put on
// top and child is merged down into base. Errors are counted and logged and the instance goes on,
// except that a child that cannot be opened ends it.
void RemoteStorageTest::SimulateInstance(const TestContext& context, const Path& base, const Path& child,
                                         const Path& newChild)
{
   RST_ASSERT(_localHost != nullptr);
   Log(Logger::LEVEL_INFO, "%1 : starting instance", Bracket(context.directory));
   Kernix::Ref<Semaphore> sem = StepSemaphore();
   uint64_t errors = 0;
   const uint64_t t0 = Kernix::System::GetMonotonicTime();
   std::vector<Path> files;
   if (!_noFiles) {
      for (int i = 0; i < 3; ++i) {
         files.push_back(context.directory.Join(Kernix::StringUtil::GenerateUuid()));
         WriteFile(files.back(), 512 + static_cast<uint32_t>(std::rand() % 9488));
      }
   }
   RecordTiming("Instance: file transfer", context.directory, t0, "");
   const std::vector<uint64_t> offsets = PickWriteOffsets();
   LogAllocInfo(context, child, "before modify", false);
   LogAllocInfo(context, child, "before modify", true);
   uint64_t t1 = 0;
   {
      DiskHolder holder(context);
      LocalDisk* disk = OpenDisk(holder, child, false, false);
      if (disk == nullptr) {
         Log(Logger::LEVEL_ERROR, "%1 : aborting run", Bracket(context.directory));
         return;
      }
      t1 = Kernix::System::GetMonotonicTime();
      for (uint64_t offset : offsets) {
         TavError err = Write(*disk, *sem, offset, kBlock);
         if (err) {
            ++errors;
            err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
         }
      }
      if (!_unmapRegions.empty()) {
         // Opening again closes the disk first, and that close waits for it to be idle, so the
         // unmaps are issued after the writes are over.
         disk = OpenDisk(holder, child, false, false);
         if (disk == nullptr) {
            Log(Logger::LEVEL_ERROR, "Error opening %1 : aborting run", child.BracketPath());
            return;
         }
         const uint64_t t2 = Kernix::System::GetMonotonicTime();
         for (const auto& [offset, length] : _unmapRegions) {
            TavError err = Unmap(*disk, *sem, offset, static_cast<uint32_t>(length));
            if (err) {
               ++errors;
               err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
            }
         }
         RecordTiming("Instance: Unmap child disk", context.directory, t2, Kernix::ASPrint("%1 errors so far", errors));
      }
      // One drain serves both the writes and the unmaps, as they share the semaphore.
      Drain(*sem);
   }
   LogAllocInfo(context, child, "after modify", false);
   LogAllocInfo(context, child, "after modify", true);
   RecordTiming("Instance: data transfer", context.directory, t1,
                Kernix::ASPrint("%1 errors so far, %2 KB.", errors, offsets.size() * 8));

   const uint64_t t3 = Kernix::System::GetMonotonicTime();
   // Made before the merge, so the chain is then base, child, newChild. If it fails, the merge is
   // skipped and child stays as it is.
   TavError err = _localHost->CreateChildDisk(newChild, child, kDefaultDiskOpFlags, FileSystemDisk::ChildDiskParams());
   if (err) {
      ++errors;
      err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
      Log(Logger::LEVEL_ERROR, "%1 : could not create child disk, skipping disk instance prune",
          Bracket(context.directory));
   } else {
      auto waiter = std::make_shared<Waiter>();
      // The outcome of the merge arrives through the completion, so the error to act on is the one
      // Wait returns.
      _localHost->CombineLinksInt(
         child, base, [waiter](TavError result) { waiter->Done(result); }, ProgressCallback());
      err = waiter->Wait();
      if (err) {
         ++errors;
         err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
         Log(Logger::LEVEL_ERROR, "%1 : could not CombineLinks, skipping reparent/rmdisk", Bracket(context.directory));
      } else {
         // After a successful merge the base holds child's data, so newChild can sit directly on
         // it. Child is deleted last, because newChild depends on it until then.
         err = _localHost->ReparentDisk(newChild, base, FileSystemDisk::ProgressFn());
         if (err) {
            ++errors;
            err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
         }
         if (!_noDelete) {
            err = _localHost->DeleteDisk(child, FileSystemDisk::DeleteDiskParams(), ProgressCallback());
            // The consolidation may have taken the child away already.
            if (err && !err.Is(TavErrorClass::Tav, TavErrorCode::DiskNotFound)) {
               ++errors;
               err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
            }
         }
      }
   }
   RecordTiming("Instance: disk prune", context.directory, t3, Kernix::ASPrint("%1 errors so far.", errors));

   const uint64_t t4 = Kernix::System::GetMonotonicTime();
   if (!_noFiles && !_noDelete) {
      for (const Path& file : files) {
         err = _localHost->DeleteFile(file, HostImpl::FileOpOptions());
         if (err) {
            ++errors;
            err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
         }
      }
   }
   RecordTiming("Instance: files prune", context.directory, t4, Kernix::ASPrint("%1 errors so far.", errors));
}

// Draws the disk as 50 characters, with '1' where a character's span touches an allocated region.
// On a 100 MiB disk a character covers 2097152 bytes, so region 3 marks character 3 alone.
std::string RemoteStorageTest::AllocationMap(uint64_t diskBytes, const std::vector<uint64_t>& regions)
{
   std::string map(kMapChars, '-');
   // Rounded up so that 50 characters reach the end of the disk: 4 MiB gives 83887 bytes each, and
   // region 1 marks characters 24 to 49. Only an empty disk gives 0, which must not reach the
   // division below.
   const uint64_t perChar = (diskBytes + kMapChars - 1) / kMapChars;
   if (perChar == 0)
      return map;
   for (uint64_t region : regions) {
      const uint64_t first = region * kRegion;
      if (first >= diskBytes)
         continue;
      const uint64_t end = std::min(first + kRegion, diskBytes);
      for (uint64_t c = first / perChar; c < kMapChars && c * perChar < end; ++c)
         map[c] = '1';
   }
   return map;
}

// Opens the disk through its own holder in the given mode and logs its allocation map. Callers end
// their own holder on the disk first. A failed open or query is logged and no map is printed.
void RemoteStorageTest::LogAllocInfo(const TestContext& context, const Path& path, const std::string& label, bool read)
{
   DiskHolder holder(context);
   LocalDisk* disk = OpenDisk(holder, path, read, false);
   if (disk == nullptr)
      return;
   const uint32_t sizeKB = static_cast<uint32_t>(_diskSizeKB);
   const uint64_t blocks = sizeKB / 8;
   const uint64_t diskBytes = uint64_t{sizeKB} * 1024;
   uint64_t regions = (blocks + kBlocksPerRegion - 1) / kBlocksPerRegion;
   const uint64_t zones = (blocks + (uint64_t{1} << 23) - 1) >> 23;
   std::unique_ptr<Mirl_Vector, void (*)(Mirl_Vector*)> bits(Mirl_Alloc(kZoneRegions), Mirl_Free);
   std::vector<uint64_t> allocated;
   uint64_t offset = 0;
   for (uint64_t zone = 0; zone < zones; ++zone) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(regions, kZoneRegions));
      TavError err = GetAllocatedBlocks(*disk, offset, kRegion, n, bits.get());
      if (err) {
         err.PrintMessages(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR);
         return;
      }
      uint64_t bit = 0;
      // Bits count from the start of the zone, and offset / kRegion makes them regions of the
      // whole disk: bit 5 of the second zone is region 32773.
      for (uint64_t from = 0; from < n && Mirl_NextBit64(bits.get(), from, &bit) && bit < n; from = bit + 1)
         allocated.push_back(offset / kRegion + bit);
      regions -= n;
      offset += uint64_t{n} * kRegion;
      Mirl_ClearAll(bits.get());
   }
   Log(Logger::LEVEL_INFO, "AllocInfo: |%1|, (%2, mode: %3, %4)", AllocationMap(diskBytes, allocated), label,
       read ? "read" : "write", path.Basename());
}

namespace {
// Runs during static initialisation and only registers the function. The test object is made when
// the function is called, so its constructor looks for the storage manager at that moment and not
// at program load.
const bool sRegistered = [] {
   MaintenanceModes::SetRemoteStorageTest([](const std::string& configFile) {
      Kernix::Ref<RemoteStorageTest> test(new RemoteStorageTest());
      test->RunTest(configFile);
   });
   return true;
}();
} // namespace

} // namespace TavServer
