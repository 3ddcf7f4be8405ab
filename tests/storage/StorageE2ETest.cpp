// tavd-bin's start-up rows of the kernel event listener (exit 34) and of the
// mirror driver's control node (exit 35).
#include "tests/support/TavdProcess.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace TavTest;

namespace {

TEST(StorageE2E, ListenerAndControlNodeOpenOnAHostWithTheDriver)
{
   TempHostLayout host;
   // Ends at the port check, long after both rows.
   auto run = RunTavd(host, {"--mdvport", "70000"});
   EXPECT_EQ(run.status.code, 16) << run.err;
   EXPECT_TRUE(std::filesystem::exists(host.Path("/kvol/devices/qmr/control")));
}

TEST(StorageE2E, HostWithoutTheMirrorDriverEnds35)
{
   TempHostLayout host;
   // No device folder: the kernel has no mirror driver and no control node.
   std::filesystem::remove_all(host.Path("/kvol/devices"));
   auto run = RunTavd(host, {"--mdvport", "70000"});
   EXPECT_EQ(run.status.code, 35) << run.err;
   EXPECT_NE(run.err.find("On opening qmr mirror driver control node"), std::string::npos) << run.err;
}

TEST(StorageE2E, KernelChannelThatCannotBeRegisteredEnds34)
{
   TempHostLayout host;
   host.SetConfig("tavd/hvkTavEventNumBuffers", "0"); // the kernel refuses a channel without buffers
   auto run = RunTavd(host, {"--mdvport", "70000"});
   EXPECT_EQ(run.status.code, 34) << run.err;
   EXPECT_NE(run.err.find("On registering HVK event listener for tav"), std::string::npos) << run.err;
}

} // namespace
