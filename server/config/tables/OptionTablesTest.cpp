// The whole option and fault-point table of tavd-bin, as its modules
// register it before main, compared with the transcription kept in
// server/config/test/data. The program links every server module whole, as
// tavd-bin does, so that what it sees is what the server registers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernix/Config.h"
#include "platform/kernix/Stress.h"
#include "server/config/TavConfigManager.h"
#include "shared/StressRegisterer.h"

namespace {

std::string Unescape(const std::string& s)
{
   std::string out;
   for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
         char c = s[++i];
         out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      } else {
         out += s[i];
      }
   }
   return out;
}

std::vector<std::vector<std::string>> ReadTable(const std::string& name, size_t columns)
{
   std::ifstream in(std::string(TAV_SOURCE_DIR) + "/server/config/test/data/" + name);
   EXPECT_TRUE(in.good()) << name;
   std::vector<std::vector<std::string>> rows;
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
         continue;
      std::vector<std::string> cells;
      std::stringstream ss(line);
      std::string cell;
      while (std::getline(ss, cell, '\t'))
         cells.push_back(Unescape(cell));
      if (line.back() == '\t')
         cells.emplace_back();
      EXPECT_EQ(cells.size(), columns) << line;
      cells.resize(columns);
      rows.push_back(cells);
   }
   return rows;
}

struct Listed {
   std::string group, kind, typeName, scope, value, description;
};

// Options the server has beyond the transcribed table: the login-token key
// file of the management sessions, and where the scheduler writes its page.
const std::set<std::string> kAddedOptions = {"loginTokenKeyFile", "replicationScheduleReportPath"};

std::map<std::string, Listed> Registered()
{
   std::map<std::string, Listed> out;
   TavConfigManager::GetInstance()->ForEachOption([&](const TavConfigManager::Option& o) {
      Listed l;
      l.group = o.GetGroup();
      l.kind = o.GetValueKind();
      l.typeName = o.GetTypeName();
      l.scope = o.IsRuntime() ? "runtime" : "boot";
      o.GetValueString(l.value);
      l.description = o.GetDescription();
      out[o.GetKey()] = l;
   });
   return out;
}

TEST(OptionTables, EveryOptionAsTranscribed)
{
   auto expected = ReadTable("options.tsv", 8);
   auto registered = Registered();
   ASSERT_EQ(expected.size(), 189u);
   for (const auto& key : kAddedOptions)
      EXPECT_EQ(registered.erase(key), 1u) << key;
   EXPECT_EQ(registered.size(), expected.size());

   std::set<std::string> groups;
   size_t runtime = 0;
   for (const auto& row : expected) {
      const std::string& key = row[1];
      SCOPED_TRACE(row[0] + " " + key);
      auto it = registered.find(key);
      if (it == registered.end()) {
         ADD_FAILURE() << "not registered";
         continue;
      }
      const Listed& l = it->second;
      EXPECT_EQ(l.group, row[2]);
      EXPECT_EQ(l.kind, row[3]);
      EXPECT_EQ(l.typeName, row[4]);
      EXPECT_EQ(l.scope, row[5]);
      EXPECT_EQ(l.value, row[6]);
      EXPECT_EQ(l.description, row[7]);
      groups.insert(row[2]);
      runtime += row[5] == "runtime";
   }
   EXPECT_EQ(groups.size(), 56u);
   EXPECT_EQ(runtime, 29u);
}

// The whole-number options whose 0 (or less) would stop the server's work:
// a count of tries or threads, the interval of a loop that retries or
// repeats, a size the code divides by. The README lists them.
const std::set<std::string> kAboveZero = {
   "createGroupConcurrency",
   "IOMemoryControlMonitorIntervalMin",
   "cfgCleanupPeriodicErrorRetry",
   "cleanupIndexTakeoverIntervalSec",
   "cleanupInitialDelaySec",
   "cleanupMaxDelaySec",
   "dbMemMonitorIntervalMin",
   "dsIoControlMonitorIntervalMin",
   "hostCheckConnectionIntervalSec",
   "hostCriticalOpTries",
   "hostLongStorageOpTries",
   "hostOpTries",
   "hostReconnectIntervalSec",
   "hostRemoteOpTries",
   "idleDbCheckSeconds",
   "ioServicePoolThreadCount",
   "ioTrackersCheckIntervalSec",
   "loadGroupConcurrency",
   "maxMemIo",
   "numLocalUncompressInParallel",
   "posixStatsIntervalMin",
   "proxyConfigCommitRetryDelaySec",
   "queuesStatsIntervalMin",
   "recoverGroupConcurrency",
   "releaseGroupConcurrency",
   "removeGroupConcurrency",
   "rpoViolationSpamFrequency",
   "taskCleanupSec",
   "taskNoDsTimeoutSec",
   "taskNoHostTimeoutSec",
   "taskNoProgressTimeoutSec",
   "threadMonitorIntervalMin",
   "unconfigureGroupConcurrency",
   "wydCheckConnectionIntervalSec",
   "wydReconnectIntervalSec",
   "wydTaskPollIntervalSec",
};

// Options whose check relates them to another option, which may refuse 0
// too.
const std::set<std::string> kRelated = {"maxClientOpId", "maxOpIdTailLength"};

bool IsWholeNumber(const TavConfigManager::Option& o)
{
   const std::string kind = o.GetValueKind();
   return kind == "int" || kind == "unsigned" || kind == "long";
}

// Set through the server manager, 0 and -5 are refused with the option
// error (146) and change nothing; a stored 0 reads as the default. No other
// whole-number option refuses 0.
TEST(OptionTables, CountsAndLoopIntervalsRefuseZeroAndBelow)
{
   TavConfigManager* registry = TavConfigManager::GetInstance();
   std::set<std::string> refusingZero;
   struct Before {
      bool runtime;
      bool isSigned;
      std::string value;
   };
   std::map<std::string, Before> before;
   registry->ForEachOption([&](const TavConfigManager::Option& o) {
      if (!IsWholeNumber(o))
         return;
      if (kRelated.count(o.GetKey()) == 0 && o.Clone()->SetFromString("0", nullptr).IsError())
         refusingZero.insert(o.GetKey());
      std::string value;
      o.GetValueString(value);
      before[o.GetKey()] = {o.IsRuntime(), std::string(o.GetValueKind()) != "unsigned", value};
   });
   EXPECT_EQ(refusingZero, kAboveZero);

   Kernix::Ref<Kernix::Service::Config> stored = Kernix::Service::CreateMemoryConfig();
   for (const std::string& key : kAboveZero) {
      SCOPED_TRACE(key);
      ASSERT_EQ(before.count(key), 1u);
      const Before& b = before[key];
      // An unsigned kind keeps the low 32 bits of a negative text, which is
      // then no longer below 1.
      for (const char* text : {"0", "-5"}) {
         if (*text == '-' && !b.isSigned)
            continue;
         EXPECT_TRUE(registry->SetOption(key, text, b.runtime).IsTavCode(TavErrorCode::InvalidArgument)) << text;
      }
      stored->SetString(key, "0");
   }
   registry->Load(stored.get());
   registry->ForEachOption([&](const TavConfigManager::Option& o) {
      if (!IsWholeNumber(o))
         return;
      std::string value;
      o.GetValueString(value);
      EXPECT_EQ(value, before[o.GetKey()].value) << o.GetKey();
   });
}

TEST(OptionTables, DumpListsEveryKeyInByteOrder)
{
   char path[] = "/tmp/tav-dump-XXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   close(fd);
   ASSERT_FALSE(TavConfigManager::GetInstance()->Dump(path).IsError());

   std::ifstream in(path);
   std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::remove(path);
   std::vector<std::string> lines;
   std::stringstream ss(all);
   for (std::string line; std::getline(ss, line);)
      lines.push_back(line);
   ASSERT_FALSE(all.empty());
   EXPECT_EQ(all.back(), '\n');

   std::vector<std::string> keys;
   for (const auto& row : ReadTable("options.tsv", 8))
      keys.push_back(row[1]);
   keys.insert(keys.end(), kAddedOptions.begin(), kAddedOptions.end());
   std::sort(keys.begin(), keys.end());
   EXPECT_EQ(lines, keys);
   // Byte order puts the one upper-case key first.
   EXPECT_EQ(lines.front(), "IOMemoryControlMonitorIntervalMin");
}

TEST(OptionTables, EveryFaultPointAsTranscribed)
{
   auto expected = ReadTable("points.tsv", 7);
   ASSERT_EQ(expected.size(), 186u);
   GetStressRegisterer()->AddOptionsToKernix();

   size_t extra10 = 0;
   for (const auto& row : expected) {
      const std::string& name = row[1];
      SCOPED_TRACE(row[0] + " " + name);
      Kernix::StressOption* point = Kernix::GetStressOptionByName(name);
      if (!point) {
         ADD_FAILURE() << "not registered";
         continue;
      }
      EXPECT_EQ(point->minLevel, std::stoi(row[2]));
      EXPECT_EQ(point->maxLevel, std::stoi(row[3]));
      EXPECT_EQ(point->defaultLevel, std::stoi(row[4]));
      EXPECT_EQ(point->level.load(), std::stoi(row[4]));
      EXPECT_EQ(point->extraNumber, std::stoi(row[5]));
      EXPECT_EQ(point->description, row[6]);
      extra10 += row[5] == "10";
   }
   EXPECT_EQ(extra10, 20u);
}

} // namespace
