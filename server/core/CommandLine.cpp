#include "server/core/CommandLine.h"

#include "server/core/ProcessSwitches.h"
#include "server/core/UsageText.h"

#include "platform/kernix/StringUtil.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#ifndef TAV_BUILD_NUMBER
#define TAV_BUILD_NUMBER 0
#endif

namespace TavServer {

unsigned BuildNumber() { return TAV_BUILD_NUMBER; }

namespace CommandLine {
namespace {

enum Code : int {
   kInitOnly = 257,
   kMdvPort = 258,
   kMdvsPort = 259,
   kBumpAlloc = 260,
   kPath = 261,
   kObjectUri = 262,
   kCloudVmSpec = 263,
   kDbEngine = 264,
   kTavError = 265,
   kTimestamp = 266,
   kReqLock = 267,
   kTavLro = 268,
   kStorage = 269,
   kMirrorCombine = 270,
   kMirrorCopy = 271,
   kQcfProcessor = 272,
   kRetention = 273,
   kDsMoIdMap = 274,
   kGroupErrorReporter = 275,
   kRankLock = 276,
   kStatSvc = 277,
   kSharedReadLock = 278,
   kMemoryControl = 279,
   kMappingDb = 280,
   kMapCache = 281,
   kCleanupIndex = 282,
   kDistDb = 283,
   kTestDatastore = 284,
   kFsDisk = 285,
   kScheduler = 286,
   kSnapCookie = 287,
   kTransportApi = 288,
   kDsControl = 289,
   kTaggedFairQueue = 290,
   kDiskPrune = 291,
   kDaemon = 292,
   kLogStdio = 293,
   kPidFile = 294,
   kPrintSirexVer = 295,
   kPrintMdvVer = 296,
   kPrintBuildNum = 297,
   kCoreConfig = 298,
   kDumpConfig = 299,
   kStdoutLog = 300,
   kCrashFirst = 301,
   kCrashLast = 312,
   kFakeDiskOps = 313,
   kFakeDiskIo = 314,
   kStressOpt = 315,
   kUpdateMappingOwner = 316,
   kUpdateGroupOwner = 317,
};

// The option table, in its documented order.
const struct option kOptions[] = {
   {"reinitialize", no_argument, nullptr, 'r'},
   {"database", required_argument, nullptr, 'd'},
   {"help", no_argument, nullptr, 'H'},
   {"mdvport", required_argument, nullptr, kMdvPort},
   {"mdvsport", required_argument, nullptr, kMdvsPort},
   {"daemon", no_argument, nullptr, kDaemon},
   {"logstdio", no_argument, nullptr, kLogStdio},
   {"pidfile", required_argument, nullptr, kPidFile},
   {"coreconfig", required_argument, nullptr, kCoreConfig},
   {"dumpconfig", required_argument, nullptr, kDumpConfig},
   {"testmode-initonly", no_argument, nullptr, kInitOnly},
   {"testmode-bumpalloc", no_argument, nullptr, kBumpAlloc},
   {"testmode-path", no_argument, nullptr, kPath},
   {"testmode-objecturi", no_argument, nullptr, kObjectUri},
   {"testmode-cloudvmspec", no_argument, nullptr, kCloudVmSpec},
   {"testmode-dbengine", no_argument, nullptr, kDbEngine},
   {"testmode-taverror", no_argument, nullptr, kTavError},
   {"testmode-timestamp", no_argument, nullptr, kTimestamp},
   {"testmode-reqlock", no_argument, nullptr, kReqLock},
   {"testmode-tavlro", no_argument, nullptr, kTavLro},
   {"testmode-storage", required_argument, nullptr, kStorage},
   {"testmode-mirror-combine", required_argument, nullptr, kMirrorCombine},
   {"testmode-mirror-copy", required_argument, nullptr, kMirrorCopy},
   {"testmode-qcfprocessor", no_argument, nullptr, kQcfProcessor},
   {"testmode-retention", no_argument, nullptr, kRetention},
   {"testmode-dsmoidmap", no_argument, nullptr, kDsMoIdMap},
   {"testmode-grouperrorreporter", no_argument, nullptr, kGroupErrorReporter},
   {"testmode-ranklock", no_argument, nullptr, kRankLock},
   {"testmode-statsvc", no_argument, nullptr, kStatSvc},
   {"testmode-sharedreadlock", no_argument, nullptr, kSharedReadLock},
   {"testmode-memorycontrol", no_argument, nullptr, kMemoryControl},
   {"testmode-mappingdb", no_argument, nullptr, kMappingDb},
   {"testmode-mapcache", no_argument, nullptr, kMapCache},
   {"testmode-cleanupindex", no_argument, nullptr, kCleanupIndex},
   {"testmode-distdb", no_argument, nullptr, kDistDb},
   {"testmode-fsdisk", no_argument, nullptr, kFsDisk},
   {"testmode-scheduler", no_argument, nullptr, kScheduler},
   {"testmode-snapcookie", required_argument, nullptr, kSnapCookie},
   {"testmode-transportapi", no_argument, nullptr, kTransportApi},
   {"testmode-dscontrol", required_argument, nullptr, kDsControl},
   {"testmode-taggedfairqueue", no_argument, nullptr, kTaggedFairQueue},
   {"testmode-diskprune", no_argument, nullptr, kDiskPrune},
   {"testdatastore", required_argument, nullptr, kTestDatastore},
   {"print-sirex-ver", no_argument, nullptr, kPrintSirexVer},
   {"print-mdv-ver", no_argument, nullptr, kPrintMdvVer},
   {"print-build-num", no_argument, nullptr, kPrintBuildNum},
   {"update-mapping-owner", required_argument, nullptr, kUpdateMappingOwner},
   {"update-group-owner", required_argument, nullptr, kUpdateGroupOwner},
   {"stdoutlog", required_argument, nullptr, kStdoutLog},
   {"stressopt", required_argument, nullptr, kStressOpt},
   {"crashme-panic", no_argument, nullptr, 301},
   {"crashme-tavassert", no_argument, nullptr, 302},
   {"crashme-assert", no_argument, nullptr, 303},
   {"crashme-terminate", no_argument, nullptr, 304},
   {"crashme-throwstd", no_argument, nullptr, 305},
   {"crashme-throwknx", no_argument, nullptr, 306},
   {"crashme-throwtav", no_argument, nullptr, 307},
   {"crashme-nullptr", no_argument, nullptr, 308},
   {"crashme-memoverflow", no_argument, nullptr, 309},
   {"crashme-stackoverflow", no_argument, nullptr, 310},
   {"crashme-memcorrupt", no_argument, nullptr, 311},
   {"crashme-memallocate", no_argument, nullptr, 312},
   {"fake-diskops", no_argument, nullptr, kFakeDiskOps},
   {"fake-diskio", no_argument, nullptr, kFakeDiskIo},
   {nullptr, 0, nullptr, 0},
};
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == 65, "64 options and the terminator");

bool ParseInt(const std::string& text, int* value)
{
   int32_t v = 0;
   if (!Kernix::StringUtil::ParseInt(text, v)) {
      return false;
   }
   *value = v;
   return true;
}

int Usage(const CommandLineSettings& settings, std::FILE* err)
{
   std::fprintf(err, kUsageText, settings.programName.c_str());
   return ExitCode::Usage;
}

} // namespace

std::vector<std::string> SplitList(const std::string& text)
{
   std::vector<std::string> values;
   std::string::size_type start = 0;
   while (start <= text.size()) {
      auto comma = text.find(',', start);
      if (comma == std::string::npos) {
         comma = text.size();
      }
      if (comma > start) {
         values.emplace_back(text.substr(start, comma - start));
      }
      start = comma + 1;
   }
   return values;
}

std::optional<int> ParsePortList(const std::string& text, std::vector<int>* ports, std::FILE* err)
{
   auto values = SplitList(text);
   if (values.empty()) {
      std::fprintf(err, "Invalid mdvport parameter: '%s'\n", text.c_str());
      return ExitCode::Ports;
   }
   std::vector<int> parsed;
   for (const auto& v : values) {
      int port = 0;
      if (!ParseInt(v, &port)) {
         std::fprintf(err, "Invalid mdv port: %s\n", v.c_str());
         return ExitCode::Ports;
      }
      parsed.push_back(port);
   }
   ports->insert(ports->end(), parsed.begin(), parsed.end());
   return std::nullopt;
}

std::optional<int> ParseStringList(const std::string& text, std::vector<std::string>* values, std::FILE* err)
{
   values->clear();
   *values = SplitList(text);
   if (values->empty()) {
      std::fprintf(err, "Invalid comma separated strings parameter: '%s'\n", text.c_str());
      return ExitCode::Maintenance;
   }
   return std::nullopt;
}

bool ParseStressSetting(const std::string& text, std::string* name, std::string* value)
{
   auto eq = text.find('=');
   if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) {
      return false;
   }
   *name = text.substr(0, eq);
   *value = text.substr(eq + 1);
   return true;
}

std::optional<int> Parse(int argc, char** argv, CommandLineSettings* s, std::FILE* err)
{
   if (argc > 0 && argv[0] != nullptr) {
      s->programName = argv[0];
   }
   optind = 0; // 0 makes glibc start over, so the parser can run more than once
   for (;;) {
      int code = getopt_long(argc, argv, ":H", kOptions, nullptr);
      if (code == -1) {
         break;
      }
      if (code < 257) {
         return Usage(*s, err);
      }
      const std::string arg = optarg != nullptr ? optarg : "";
      switch (code) {
         case kMdvPort:
            if (auto rc = ParsePortList(arg, &s->plainPorts, err)) {
               return rc;
            }
            break;
         case kMdvsPort:
            if (auto rc = ParsePortList(arg, &s->tlsPorts, err)) {
               return rc;
            }
            break;
         case kDaemon: s->daemon = true; break;
         case kLogStdio: s->logStdio = true; break;
         case kPidFile: s->pidFile = arg; break;
         case kCoreConfig: s->coreConfig = arg; break;
         case kDumpConfig: s->dumpConfig = arg; break;
         case kStdoutLog: s->stdoutLog = arg; break;
         case kObjectUri:
         case kCloudVmSpec: return Usage(*s, err);
         case kStorage:
            s->testStorage = true;
            s->testStorageConfig = arg;
            break;
         case kMirrorCombine:
            s->mirrorTestDisks = SplitList(arg);
            if (s->mirrorTestDisks.size() != 2) {
               std::fprintf(err, "Invalid --testmode-mirror-combine parameter: '%s' (expects \"<child>,<parent>\")\n",
                            arg.c_str());
               return ExitCode::Usage;
            }
            break;
         case kDsControl:
            s->testDsControl = true;
            s->testDsControlDisks = arg;
            break;
         case kPrintSirexVer: s->printSirexVersion = true; break;
         case kPrintMdvVer: s->printMdvVersion = true; break;
         case kPrintBuildNum: s->printBuildNumber = true; break;
         case kUpdateMappingOwner:
            s->updateMappingOwner = true;
            if (auto rc = ParseStringList(arg, &s->maintenanceValues, err)) {
               return rc;
            }
            break;
         case kUpdateGroupOwner:
            s->updateGroupOwner = true;
            if (auto rc = ParseStringList(arg, &s->maintenanceValues, err)) {
               return rc;
            }
            break;
         case kStressOpt: s->stressOptions.push_back(arg); break;
         case kFakeDiskOps:
            std::fprintf(err, "WARNING: faking disk operations.\n");
            s->fakeDiskOps = true;
            ProcessSwitches::SetFakeDiskOps();
            break;
         case kFakeDiskIo:
            std::fprintf(err, "WARNING: faking storage IO operations.\n");
            s->fakeDiskIo = true;
            ProcessSwitches::SetFakeDiskIo();
            break;
         default:
            // The remaining test modes, crash switches and ignored arguments are
            // accepted for the host's scripts and change nothing.
            break;
      }
   }
   for (int i = optind; i < argc; ++i) {
      s->otherWords.emplace_back(argv[i]);
   }
   return std::nullopt;
}

std::optional<int> Finish(CommandLineSettings* s, std::FILE* out, std::FILE* err,
                          void (*syslogUnknown)(const char* text))
{
   if (!s->otherWords.empty()) {
      const char* word = s->otherWords.front().c_str();
      std::fprintf(err, "ERROR: tavd: unknown argument '%s'.\n", word);
      if (s->RedirectsStdio() && syslogUnknown != nullptr) {
         std::string text = "tavd: unknown argument '" + s->otherWords.front() + "'.\n";
         syslogUnknown(text.c_str());
      }
      return ExitCode::Usage;
   }
   if (s->plainPorts.empty()) {
      s->plainPorts.push_back(kDefaultPlainPort);
   }
   if (s->tlsPorts.empty()) {
      s->tlsPorts.push_back(kDefaultTlsPort);
   }
   if (s->printSirexVersion) {
      std::fprintf(out, "%s\n", kSirexInterfaceVersion);
      return ExitCode::Ok;
   }
   if (s->printMdvVersion) {
      std::fprintf(out, "%u.%u\n", kMdvVersionMajor, kMdvVersionMinor);
      return ExitCode::Ok;
   }
   if (s->printBuildNumber) {
      std::fprintf(out, "%u\n", BuildNumber());
      return ExitCode::Ok;
   }
   return std::nullopt;
}

std::optional<int> CheckPorts(const CommandLineSettings& s, std::FILE* err)
{
   const struct {
      const char* name;
      const std::vector<int>* ports;
   } lists[] = {{"mdvport", &s.plainPorts}, {"mdvsport", &s.tlsPorts}};
   for (const auto& list : lists) {
      for (int port : *list.ports) {
         if (port < 1 || port > 65535) {
            std::fprintf(err, "Invalid %s port: %d.  Must be valid TCP/IP port number.\n", list.name, port);
            return ExitCode::Ports;
         }
      }
   }
   const size_t total = s.plainPorts.size() + s.tlsPorts.size();
   if (total < 1 || total > 4096) {
      std::fprintf(err, "Invalid number of MDV(S) ports (%u).  Must be between 1 and 4096.\n",
                   static_cast<unsigned>(total));
      return ExitCode::TooManyPorts;
   }
   return std::nullopt;
}

} // namespace CommandLine
} // namespace TavServer
