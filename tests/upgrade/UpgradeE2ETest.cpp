// The configuration upgrade as a host upgrade runs it: the upgrade framework
// (the host tool) loads the plug-in, which moves the legacy file into the
// store; the server started afterwards runs with the moved settings.
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace TavTest;

// Runs the host tool on the host folder; its exit code, -1 when it did not exit.
int RunUpgradeHost(const TempHostLayout& host, const std::string& outFile)
{
   const std::string cmd = "TAVD_HOST_ROOT='" + host.Root() + "' '" + TAV_UPGRADE_HOST + "' >'" + outFile + "' 2>&1";
   const int status = std::system(cmd.c_str());
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpgradeE2E, TheServerStartsWithTheSettingsOfTheLegacyFile)
{
   TempHostLayout host;
   const std::string plugin = host.Path("/usr/lib/korvan/plugins/libupgradetavdconfig.so");
   fs::copy_file(TAV_UPGRADE_PLUGIN, plugin, fs::copy_options::overwrite_existing);
   fs::permissions(plugin, fs::perms(0755));
   // The server's own option was set in the store before; the legacy file
   // raises the log level so far that the server logs every option.
   host.SetConfig("tavd/maxClientOpId", "64");
   const std::string legacy = host.Path("/etc/korvan/tavd.xml");
   ASSERT_TRUE(WriteFile(legacy, "<config><log><level>trivia</level></log></config>\n"));

   const std::string out = host.Path("/var/log/korvan/upgrade.out");
   ASSERT_EQ(RunUpgradeHost(host, out), 0) << ReadFile(out);
   EXPECT_FALSE(fs::exists(legacy));

   auto run = RunTavd(host, {"--mdvport", "0"}); // ends at the port check, after the options are loaded
   EXPECT_EQ(run.status.code, 16) << run.err;
   EXPECT_NE(run.err.find("maxClientOpId (true)=64"), std::string::npos) << run.err;
}

} // namespace
