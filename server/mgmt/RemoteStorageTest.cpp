#include "server/mgmt/RemoteStorageTest.h"

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Time.h"
#include "server/core/MaintenanceModes.h"
#include "server/host/HostPickerOptions.h"
#include "shared/TavLogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace TavServer {

using Kernix::Service::Logger;

namespace {

std::string Bracket(const Path& p) { return "[" + p.Datastore() + "] " + p.RelPath(); }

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

std::string Fixed(double v)
{
   char text[64];
   std::snprintf(text, sizeof(text), "%.1lf", v);
   return text;
}

} // namespace

RemoteStorageTest::RemoteStorageTest()
   : RankWaitableObjectImpl(LockRank::LEAF)
{
   // The local host object comes from the storage manager, which this
   // build does not have yet.
   _hasLocalHost = false;
}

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
   if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
   }
   errno = 0;
   const long long v = std::strtoll(digits.c_str(), nullptr, 10);
   if (errno != 0 || v > std::numeric_limits<int64_t>::max() / unit) {
      return std::nullopt;
   }
   return v * unit;
}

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
      const int count = std::atoi(t[3].c_str());
      if (count < 1 || count > 1000) {
         return "Bad number of directories '" + t[3] + "' on line ', " + line + "'";
      }
      for (int i = 1; i <= count; ++i) {
         char number[16];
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
   if (_instanceSizeKB < 0 || _instanceSizeKB > _diskSizeKB) {
      return "Instance size " + std::to_string(_instanceSizeKB) + " KB does not fit the base disk of " +
             std::to_string(_diskSizeKB) + " KB";
   }
   return std::nullopt;
}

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
   Kernix::System::ScopedLock guard(*this);
   _timings[operation].push_back(took);
}

void RemoteStorageTest::PrintAverages()
{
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

void RemoteStorageTest::RunTest(const std::string& configFile)
{
   ParseConfigFile(configFile);
   Kernix::Service::Log(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_INFO, "Initializing test");
   if (!_hasLocalHost) {
      Kernix::Service::Log(TavLogger::RemoteStorageTestLog(), Logger::LEVEL_ERROR, "No connection to local kelpd");
      return;
   }
}

namespace {
const bool sRegistered = [] {
   MaintenanceModes::SetRemoteStorageTest([](const std::string& configFile) {
      Kernix::Ref<RemoteStorageTest> test(new RemoteStorageTest());
      test->RunTest(configFile);
   });
   return true;
}();
} // namespace

} // namespace TavServer
