/*
 * Runs the settings upgrade against a temporary host folder and checks its return code, its log
 * lines and what is left on disk. The fixture points the host root at that folder and sends syslog
 * to standard error, so Upgrade() can set a priority mask, capture the output and hand both
 * results back. Tests write a legacy XML file and sometimes a store file, run the upgrade, then
 * open the store object afresh or compare file bytes. Others call the migration functions directly
 * with small tables, or run the built module through the host tool. Syslog mask, capture and
 * environment belong to the whole process, so each run has to put them back.
 */
#include "configupgrade/UpgradeConfig.h"

#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Kernix::Ref;
using Kernix::Service::Config;

// LOG_MASK selects a single priority, not that priority and the more urgent ones: LOG_INFO is 6,
// so this is bit 64 and errors (3, bit 8) stay out. Tests that want both combine the two masks;
// LOG_UPTO covers the whole range.
constexpr int kInfoOnly = LOG_MASK(LOG_INFO);
constexpr int kErrorsOnly = LOG_MASK(LOG_ERR);
constexpr int kEveryPriority = LOG_UPTO(LOG_DEBUG);

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty asks fs::exists.
std::string ReadText(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

// Replaces old content. The temporary stream closes at the end of the statement, so the text is on
// disk before the next call reads it; the folder must already exist.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One setting of each type the table holds, beside settings the table does
// not name and a value that is not of its setting's type.
const char* const kLegacyXml = R"(<config>
  <workingDir>/var/lib/tavd</workingDir>
  <log>
    <level>trivia</level>
    <maxFileNum>12</maxFileNum>
    <maxFileSize>lots</maxFileSize>
    <outputToFiles>true</outputToFiles>
    <outputToConsole>maybe</outputToConsole>
  </log>
  <kernix><threadPool><ioMax>-3</ioMax></threadPool></kernix>
  <level id="IO"><logLevel>verbose</logLevel><prefix>0</prefix></level>
  <level id=""><logName>unnamed</logName></level>
  <notInTheTable>kept out</notInTheTable>
</config>
)";

// The plug-in run in this process against a host folder of its own, its
// syslog lines copied to standard error and captured there.
class UpgradeConfigTest : public TavTest::TempDirTest {
protected:
   // rc is 0 for success and 1 for a failed upgrade; log holds the captured lines that passed the
   // mask.
   struct Run {
      int rc;
      std::string log;
   };

   void SetUp() override
   {
      _hostRoot.emplace("TAVD_HOST_ROOT", Dir());
      ::unsetenv("TAVD_CONFIG_STORE_DIR");
      // Creates etc/korvan as well, the folder in which the legacy file is written.
      fs::create_directories(Join("etc/korvan/configstore"));
      // LOG_PERROR writes to descriptor 2, which is what the gtest capture redirects. A prefix
      // comes before each message, so the tests search for text inside the log rather than compare
      // whole lines.
      openlog(nullptr, LOG_PERROR, 0);
   }

   void TearDown() override
   {
      openlog(nullptr, 0, 0); // no more copies on standard error
      closelog();
      // The mask outlives the fixture, and some tests set it without putting it back themselves.
      setlogmask(kEveryPriority);
      _hostRoot.reset();
   }

   // Optional so that the setting can begin in SetUp and end in TearDown instead of following the
   // fixture's construction.
   std::optional<TavTest::ScopedEnv> _hostRoot;

   std::string Legacy() const { return Join("etc/korvan/tavd.xml"); }
   // The server's object, opened as tavd-bin opens it at start-up.
   Ref<Config> Store() const { return Kernix::Service::CreateConfigStoreConfig("tavd/services/tav"); }
   // The object's path with its slashes turned into dots: tavd/services/tav is kept in
   // tavd.services.tav.xml.
   std::string StoreFile() const { return Join("etc/korvan/configstore/tavd.services.tav.xml"); }

   // Only the lines of the priorities in mask reach the log.
   Run Upgrade(int mask)
   {
      // syslog drops a masked line before it makes the copy for standard error, so the captured
      // text is filtered too.
      setlogmask(mask);
      // gtest permits one capture of standard error at a time; each must be fetched before another
      // starts.
      testing::internal::CaptureStderr();
      int rc = UpgradeConfig();
      std::string log = testing::internal::GetCapturedStderr();
      setlogmask(kEveryPriority);
      return {rc, log};
   }
};

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Pins the table by position. It has 33 single settings, then 42 levels with three entries each:
// 33 + 42 * 3 = 159. Adding a setting or level shifts the indexes and counts below.
TEST(UpgradeConfigTable, HoldsTheSettingsOfTheServerInOrder)
{
   const auto& table = TavConfigUpgrade::OptionTable();
   // Stops the test here on a wrong size, because the fixed indexes below reach up to 158.
   ASSERT_EQ(table.size(), 159u);
   int counts[4] = {};
   for (const auto& def : table) {
      // The type is used as an index into counts, so a value outside 0 to 3 has to end the test
      // first.
      ASSERT_GE(def.type, 0);
      ASSERT_LE(def.type, 3);
      ++counts[def.type];
   }
   EXPECT_EQ(counts[UpgradeUtils::CFG_OPTION_STRING], 93);
   EXPECT_EQ(counts[UpgradeUtils::CFG_OPTION_INT], 18);
   EXPECT_EQ(counts[UpgradeUtils::CFG_OPTION_BOOL], 48);
   EXPECT_EQ(counts[UpgradeUtils::CFG_OPTION_DOUBLE], 0);
   EXPECT_EQ(table[0].path, "workingDir");
   EXPECT_EQ(table[32].path, "kernix/soap/sessionTimeout");
   EXPECT_EQ(table[33].path, "level[IO]/logName");
   EXPECT_EQ(table[35].path, "level[IO]/prefix");
   // Index 96, the first entry of the 22nd level, whose id is empty. The last level starts at 33 +
   // 41 * 3 = 156, which puts its prefix at 158.
   EXPECT_EQ(table[33 + 21 * 3].path, "level[]/logName");
   EXPECT_EQ(table[158].path, "level[Testing]/prefix");
   EXPECT_EQ(table[158].type, UpgradeUtils::CFG_OPTION_BOOL);
}

TEST_F(UpgradeConfigTest, LegacyFileMovesIntoTheStoreAndIsRemoved)
{
   WriteText(Legacy(), kLegacyXml);
   {
      // The server's own options share the object and stay.
      Ref<Config> before = Store();
      before->SetString("tavd/maxClientOpId", "64");
      before->SetString("log/level", "info");
      before->SetInt32("log/maxFileNum", 12); // already there: neither written nor logged
      // The upgrade opens the object for itself, so these values have to be in the file before it
      // runs.
      before->Save();
   }

   Run run = Upgrade(kInfoOnly | kErrorsOnly);
   EXPECT_EQ(run.rc, 0) << run.log;
   EXPECT_FALSE(fs::exists(Legacy()));
   // A value that does not read as its setting's type is left behind, and
   // said so with its key.
   EXPECT_TRUE(Has(run.log, "Dropping option log/maxFileSize: 'lots' is not an integer\n")) << run.log;
   EXPECT_TRUE(Has(run.log, "Dropping option log/outputToConsole: 'maybe' is not a boolean\n")) << run.log;
   EXPECT_FALSE(Has(run.log, "Dropping option log/maxFileNum")) << run.log;
   EXPECT_TRUE(Has(run.log, "Upgrading " + Legacy())) << run.log;
   EXPECT_TRUE(Has(run.log, "Upgrade successfull for " + Legacy())) << run.log;
   for (const char* path : {"workingDir", "log/level", "log/outputToFiles", "kernix/threadPool/ioMax",
                            "level[IO]/logLevel", "level[IO]/prefix", "level[]/logName"}) {
      // The line break in the searched text makes the path match to its end, so a longer path with
      // the same beginning does not count.
      EXPECT_TRUE(Has(run.log, std::string("Migrating option ") + path + "\n")) << path << "\n" << run.log;
   }
   EXPECT_FALSE(Has(run.log, "Migrating option log/maxFileNum")) << run.log;
   EXPECT_FALSE(Has(run.log, "Migrating option log/maxFileSize")) << run.log;

   Ref<Config> store = Store();
   EXPECT_EQ(store->Get("workingDir", ""), "/var/lib/tavd");
   // The legacy value replaces the "info" stored before the upgrade.
   EXPECT_EQ(store->Get("log/level", ""), "trivia");
   EXPECT_EQ(store->Get<int32_t>("log/maxFileNum", 0), 12);
   EXPECT_EQ(store->Get<int32_t>("kernix/threadPool/ioMax", 0), -3);
   EXPECT_TRUE(store->Get<bool>("log/outputToFiles", false));
   EXPECT_EQ(store->Get("level[IO]/logLevel", ""), "verbose");
   EXPECT_EQ(store->Get("level[IO]/prefix", ""), "false"); // a boolean, written as one
   EXPECT_EQ(store->Get("level[]/logName", ""), "unnamed");
   EXPECT_EQ(store->Get("tavd/maxClientOpId", ""), "64");
   EXPECT_FALSE(store->Exists("log/maxFileSize"));
   EXPECT_FALSE(store->Exists("log/outputToConsole"));
   EXPECT_FALSE(store->Exists("notInTheTable"));

   // Again, without the file: the store is copied onto itself, nothing changes.
   const std::string saved = ReadText(StoreFile());
   // The first run removed the legacy file. With every priority let through, a missing "Migrating
   // option" line means that nothing was migrated, not that the mask hid it.
   run = Upgrade(kEveryPriority);
   EXPECT_EQ(run.rc, 0) << run.log;
   EXPECT_TRUE(Has(run.log, "Upgrade successfull for " + Legacy())) << run.log;
   EXPECT_FALSE(Has(run.log, "Migrating option")) << run.log;
   EXPECT_EQ(ReadText(StoreFile()), saved);
}

// Having nothing to upgrade counts as success, and no empty store object is left behind.
TEST_F(UpgradeConfigTest, WithoutLegacyFileOrStoreObjectNothingIsWritten)
{
   Run run = Upgrade(kEveryPriority);
   EXPECT_EQ(run.rc, 0) << run.log;
   EXPECT_FALSE(Has(run.log, "Migrating option")) << run.log;
   EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_F(UpgradeConfigTest, FailureKeepsTheLegacyFileAndTheStore)
{
   // One failing input: the legacy text, whether the store file is broken as well, and the words
   // the error must contain.
   struct Case {
      const char* name;
      const char* legacy;
      bool storeUnreadable;
      const char* reason; // part of the exception text
   };
   const Case cases[] = {
      {"unparsable legacy file", "<config><log><level>trivia</log></config>", false, "Invalid XML"},
      {"legacy file without an element", "just text", false, "Invalid XML"},
      {"unreadable store object", kLegacyXml, true, "tavd.services.tav.xml"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteText(Legacy(), c.legacy);
      // Both files are written anew for each case, so no case depends on what the one before left.
      // The broken store text ends with its elements still open.
      WriteText(StoreFile(), c.storeUnreadable ? "<config><log>" : "<config><log><level>info</level></log></config>");
      const std::string store = ReadText(StoreFile());

      Run run = Upgrade(kErrorsOnly);
      EXPECT_EQ(run.rc, 1);
      EXPECT_TRUE(Has(run.log, "Upgrade failed for " + Legacy() + ": ")) << run.log;
      EXPECT_TRUE(Has(run.log, c.reason)) << run.log;
      // The first line break must be the last character. An empty log would pass too, as npos
      // equals size_t(0) - 1, so the text checks above are needed beside this one.
      EXPECT_EQ(run.log.find('\n'), run.log.size() - 1) << "one error line only:\n" << run.log;
      EXPECT_EQ(ReadText(Legacy()), c.legacy);
      EXPECT_EQ(ReadText(StoreFile()), store);
   }
}

TEST_F(UpgradeConfigTest, LegacyFileThatCannotBeRemovedFailsAfterTheStoreIsSaved)
{
   WriteText(Legacy(), kLegacyXml);
   const bool root = geteuid() == 0;
   // Root removes any file, so the plug-in runs as another user there, in a
   // child; elsewhere the folder of the file is made read-only.
   if (root) {
      // Removing a file needs write permission on its folder, not on the file. The other user may
      // enter the temporary folder and write in configstore, but not in etc/korvan, so the save
      // works and the removal fails.
      ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
      ASSERT_EQ(chmod(Join("etc/korvan/configstore").c_str(), 0777), 0);
   } else {
      ASSERT_EQ(chmod(Join("etc/korvan").c_str(), 0555), 0);
   }
   // Mask and capture are set before the fork, so the child inherits both and its error lines land
   // in the capture the parent reads.
   setlogmask(kErrorsOnly);
   testing::internal::CaptureStderr();
   pid_t child = fork();
   if (child == 0) {
      // The group has to change first: after setuid the process no longer has the right to change
      // it.
      if (root && (setgid(65534) != 0 || setuid(65534) != 0))
         _exit(70);
      if (access(Legacy().c_str(), R_OK) != 0)
         _exit(77); // the temporary folder is out of this user's reach
      // _exit passes the return code to the parent without running the exit handlers the child
      // inherited from the test program.
      _exit(UpgradeConfig());
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   std::string log = testing::internal::GetCapturedStderr();
   setlogmask(kEveryPriority);
   // Gives the folder its write permission back, without which an ordinary user could not delete
   // the files in it during clean-up.
   chmod(Join("etc/korvan").c_str(), 0755);
   ASSERT_TRUE(WIFEXITED(status)) << status;
   if (WEXITSTATUS(status) == 77)
      GTEST_SKIP() << "the temporary folder cannot be read by another user";

   EXPECT_EQ(WEXITSTATUS(status), 1) << log;
   EXPECT_TRUE(Has(log, "Can't remove old config file '" + Legacy() + "': Permission denied")) << log;
   EXPECT_TRUE(fs::exists(Legacy()));
   // Shows the order of the steps: the store is saved before the removal is tried, so a failed
   // removal loses no setting.
   EXPECT_EQ(Store()->Get("log/level", ""), "trivia");
}

// Each value type: absent, different, the same.
TEST(UpgradeUtilsMigrate, CopiesAValueOnlyWhenTheTargetLacksIt)
{
   Ref<Config> from = Kernix::Service::CreateXmlStringConfig(
      "<config><s>text</s><i>-7</i><b>yes</b><d>2.5</d><n>nan</n><bad>x1</bad></config>");
   Ref<Config> to = Kernix::Service::CreateXmlStringConfig("<config><i>-7</i><d>2.25</d><n>nan</n></config>");
   // The first call writes the value and returns true; the second finds it equal and returns
   // false.
   EXPECT_TRUE(UpgradeUtils::MigrateOneOption<std::string>("s", *from, *to));
   EXPECT_FALSE(UpgradeUtils::MigrateOneOption<std::string>("s", *from, *to));
   EXPECT_FALSE(UpgradeUtils::MigrateOneOption<int32_t>("i", *from, *to));
   // The value is converted, not copied as text: "yes" is read as true and stored as "true".
   EXPECT_TRUE(UpgradeUtils::MigrateOneOption<bool>("b", *from, *to));
   // 2.25 and 2.5 have exact binary forms, so the comparisons here need no tolerance.
   EXPECT_TRUE(UpgradeUtils::MigrateOneOption<double>("d", *from, *to));
   EXPECT_FALSE(UpgradeUtils::MigrateOneOption<double>("d", *from, *to));
   // NaN is never the same value, so it is written every time.
   EXPECT_TRUE(UpgradeUtils::MigrateOneOption<double>("n", *from, *to));
   EXPECT_TRUE(UpgradeUtils::MigrateOneOption<double>("n", *from, *to));
   // False also covers a source value that does not convert, and the target then gets no entry.
   EXPECT_FALSE(UpgradeUtils::MigrateOneOption<int32_t>("bad", *from, *to));
   EXPECT_FALSE(UpgradeUtils::MigrateOneOption<std::string>("absent", *from, *to));

   EXPECT_EQ(to->Get("s", ""), "text");
   EXPECT_EQ(to->Get("b", ""), "true");
   EXPECT_EQ(to->Get<double>("d", 0), 2.5);
   EXPECT_TRUE(std::isnan(to->Get<double>("n", 0)));
   EXPECT_FALSE(to->Exists("bad"));
}

TEST_F(UpgradeConfigTest, RenamedSettingsMoveUnderTheirNewPaths)
{
   WriteText(Legacy(), "<config><log><level>verbose</level><name>old</name><maxFileNum>nine</maxFileNum></log>"
                       "</config>");
   // Types run from 0 to 3, so 9 names none of them; the legacy text has no such setting, and the
   // run still returns 0.
   const UpgradeUtils::CfgOptionTable table = {{"log/level", UpgradeUtils::CFG_OPTION_STRING},
                                               {"log/name", UpgradeUtils::CFG_OPTION_STRING},
                                               {"log/maxFileNum", UpgradeUtils::CFG_OPTION_INT},
                                               {"log/unknownType", 9}};
   setlogmask(kInfoOnly | kErrorsOnly);
   testing::internal::CaptureStderr();
   // The map leads from old path to new path. log/name is not in it and keeps its path, yet is
   // logged in the same two-path form.
   int rc = UpgradeUtils::UpgradeOldConfigToCs(table, Legacy(), TavConfigUpgrade::ObjectIds(),
                                               {{"log/level", "tavd/logLevel"}});
   std::string log = testing::internal::GetCapturedStderr();
   EXPECT_EQ(rc, 0) << log;
   EXPECT_TRUE(Has(log, "Migrating option; oldPath: log/level, newPath: tavd/logLevel")) << log;
   EXPECT_TRUE(Has(log, "Migrating option; oldPath: log/name, newPath: log/name")) << log;
   EXPECT_TRUE(Has(log, "Dropping option log/maxFileNum: 'nine' is not an integer")) << log;
   Ref<Config> store = Store();
   EXPECT_EQ(store->Get("tavd/logLevel", ""), "verbose");
   EXPECT_FALSE(store->Exists("log/level"));
   EXPECT_EQ(store->Get("log/name", ""), "old");
   EXPECT_TRUE(fs::exists(Legacy())); // only the entry point removes the file

   // Between store objects, with the same renames.
   const Orv::CfgVault::CsObjectIds next = {{"", Orv::CfgVault::CsObjectId{"tavd", "services", "tav", "next"}}};
   testing::internal::CaptureStderr();
   // Table and map name paths as they are in the source object, so the setting renamed above is
   // looked up as tavd/logLevel and goes back to log/level in the next object.
   rc = UpgradeUtils::UpgradeConfigWithinCs({{"tavd/logLevel", UpgradeUtils::CFG_OPTION_STRING}},
                                            TavConfigUpgrade::ObjectIds(), next, {{"tavd/logLevel", "log/level"}});
   log = testing::internal::GetCapturedStderr();
   EXPECT_EQ(rc, 0) << log;
   EXPECT_TRUE(Has(log, "Upgrading settings within CfgVault;")) << log;
   EXPECT_TRUE(Has(log, "Upgrade settings within CfgVault successful")) << log;
   EXPECT_EQ(Kernix::Service::CreateConfigStoreConfig("tavd/services/tav/next")->Get("log/level", ""), "verbose");
}

TEST_F(UpgradeConfigTest, XmlFileUpgradeSavesAlwaysAndNeedsTheFile)
{
   const UpgradeUtils::CfgOptionTable table = {{"log/level", UpgradeUtils::CFG_OPTION_STRING}};
   setlogmask(kEveryPriority);
   testing::internal::CaptureStderr();
   // Here a missing file is a failure, while UpgradeConfig() returns 0 without one.
   int missing = UpgradeUtils::UpgradeXmlFileToCs(table, Legacy(), TavConfigUpgrade::ObjectIds());
   WriteText(Legacy(), "<config/>");
   int empty = UpgradeUtils::UpgradeXmlFileToCs(table, Legacy(), TavConfigUpgrade::ObjectIds());
   std::string log = testing::internal::GetCapturedStderr();
   EXPECT_EQ(missing, 1) << log;
   EXPECT_TRUE(Has(log, "Upgrade failed for " + Legacy() + ": ")) << log;
   EXPECT_EQ(empty, 0) << log;
   EXPECT_TRUE(fs::exists(StoreFile())); // saved though nothing changed
}

// The plug-in as the framework meets it: the built module, loaded from the
// host's plug-in folder by the host tool.
TEST_F(UpgradeConfigTest, HostToolLoadsThePluginAndCallsItsEntry)
{
   const std::string plugins = Join("usr/lib/korvan/plugins");
   fs::create_directories(plugins);
   fs::copy_file(TAV_UPGRADE_PLUGIN, plugins + "/libupgradetavdconfig.so");
   fs::permissions(plugins + "/libupgradetavdconfig.so", fs::perms(0755));
   WriteText(Legacy(), kLegacyXml);

   // Runs the tool through the shell with both outputs in host.out, which each call overwrites, so
   // read it before the next call. Paths are in single quotes and must not contain one. The result
   // is the exit code, or -1 if the shell did not exit normally.
   auto runHost = [&](const std::string& args) {
      const std::string cmd =
         "TAVD_HOST_ROOT='" + Dir() + "' '" + TAV_UPGRADE_HOST + "' " + args + " >'" + Join("host.out") + "' 2>&1";
      int status = std::system(cmd.c_str());
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   };
   EXPECT_EQ(runHost(""), 0) << ReadText(Join("host.out"));
   const std::string out = ReadText(Join("host.out"));
   EXPECT_TRUE(Has(out, "Migrating option log/level")) << out;
   EXPECT_TRUE(Has(out, "UpgradeConfig returned 0")) << out;
   EXPECT_FALSE(fs::exists(Legacy()));
   EXPECT_EQ(Store()->Get("log/level", ""), "trivia");

   // The tool returns 2 for a missing entry as for a missing module, apart from the upgrade's own
   // 0 or 1.
   EXPECT_EQ(runHost("libupgradetavdconfig.so NoSuchEntry"), 2);
   EXPECT_EQ(runHost("libnothere.so"), 2);
   EXPECT_TRUE(Has(ReadText(Join("host.out")), "not found")) << ReadText(Join("host.out"));
}

} // namespace
