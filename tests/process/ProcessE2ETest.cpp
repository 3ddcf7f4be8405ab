// tavd-bin started as a process: what operators and scripts see of its
// command line, its exit codes and its stop.
#include "tests/support/TavdProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

using namespace TavTest;

namespace {

TEST(ProcessE2E, PrintAndExitOptions)
{
   TempHostLayout host;
   struct Case {
      std::vector<std::string> args;
      std::string out;
   } cases[] = {
      {{"--print-mdv-ver"}, "20.24\n"},
      {{"--daemon", "--print-mdv-ver"}, "20.24\n"}, // printed in the foreground, no daemon
      {{"--print-sirex-ver"}, "0.17.12\n"},
   };
   for (const auto& c : cases) {
      auto run = RunTavd(host, c.args);
      EXPECT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.code, 0);
      EXPECT_EQ(run.out, c.out);
   }
   auto build = RunTavd(host, {"--print-build-num"});
   EXPECT_EQ(build.status.code, 0);
   EXPECT_FALSE(build.out.empty());
   EXPECT_EQ(build.out.back(), '\n');
}

TEST(ProcessE2E, CommandLineErrorsEndWithTheirCodes)
{
   TempHostLayout host;
   struct Case {
      std::vector<std::string> args;
      int code;
      std::string err;
   } cases[] = {
      {{"--help"}, 11, "Usage: " + std::string(TavdBinary()) + " [options]\n"},
      {{"--bogus"}, 11, "Usage: "},
      {{"--mdvport", ",,"}, 16, "Invalid mdvport parameter: ',,'\n"},
      {{"--mdvsport", "x"}, 16, "Invalid mdv port: x\n"},
      {{"extra"}, 11, "ERROR: tavd: unknown argument 'extra'.\n"},
      {{"--update-group-owner", ","}, 33, "Invalid comma separated strings parameter: ','\n"},
      // Not a group id: refused before any database is touched.
      {{"--update-group-owner", std::string(70, 'a') + ",host-b"}, 33, "RunSingleOp: updateGroupOwner 'aaaa"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.args.front());
      auto run = RunTavd(host, c.args);
      EXPECT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.code, c.code);
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
   }
}

TEST(ProcessE2E, HelpPrintsTheWholeUsageText)
{
   TempHostLayout host;
   auto run = RunTavd(host, {"-H"});
   EXPECT_EQ(run.status.code, 11);
   EXPECT_NE(run.err.find("  --stressopt              Set stressopt (expects NAME=NUM)\n"), std::string::npos);
   EXPECT_NE(run.err.find("  --help                   show this help\n"), std::string::npos);
}

TEST(ProcessE2E, PortOutOfRangeIsFoundAtThePortCheck)
{
   TempHostLayout host;
   auto run = RunTavd(host, {"--mdvport", "70000"});
   EXPECT_EQ(run.status.code, 16);
   EXPECT_NE(run.err.find("Invalid mdvport port: 70000.  Must be valid TCP/IP port number.\n"), std::string::npos);
   // The earlier start-up steps ran first.
   EXPECT_NE(run.err.find("max fds and core size"), std::string::npos);
}

TEST(ProcessE2E, DumpConfigWritesTheOptionKeysInOrder)
{
   TempHostLayout host;
   std::string dump = host.Path("/etc/korvan/options.txt");
   auto run = RunTavd(host, {"--dumpconfig", dump});
   EXPECT_EQ(run.status.code, 0) << run.err;
   std::string text = ReadFile(dump);
   std::vector<std::string> keys;
   for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      keys.push_back(text.substr(start, nl - start));
   }
   EXPECT_FALSE(keys.empty());
   EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
   EXPECT_NE(std::find(keys.begin(), keys.end(), "enableIoTrackers"), keys.end());
   EXPECT_NE(std::find(keys.begin(), keys.end(), "maxClientOpId"), keys.end());
   EXPECT_EQ(text.back(), '\n');

   auto failed = RunTavd(host, {"--dumpconfig", host.Path("/no/such/dir/options.txt")});
   EXPECT_EQ(failed.status.code, 11);
   EXPECT_NE(failed.err.find("Failed to dump config options: "), std::string::npos);
}

TEST(ProcessE2E, OptionsComeFromTheHostsConfigurationStore)
{
   TempHostLayout host;
   host.SetConfig("log/level", "trivia");
   host.SetConfig("tavd/maxClientOpId", "64");
   auto run = RunTavd(host, {"--mdvport", "0"}); // ends at the port check, after the options are loaded
   EXPECT_EQ(run.status.code, 16);
   EXPECT_NE(run.err.find("maxClientOpId (true)=64"), std::string::npos) << run.err;
}

TEST(ProcessE2E, MalformedStressOptionEnds27)
{
   TempHostLayout host;
   for (const char* bad : {"nameonly", "=5", "name="}) {
      auto run = RunTavd(host, {"--stressopt", bad});
      EXPECT_EQ(run.status.code, 27) << bad;
      EXPECT_NE(run.err.find(std::string("Failed to parse command-line stress option ") + bad), std::string::npos);
   }
}

TEST(ProcessE2E, SigtermStopsOnceAndExitsZero)
{
   TempHostLayout host;
   std::string pidFile = host.Path("/var/run/korvan/tavd.pid");
   TavdProcess tavd(host, {"--pidfile", pidFile});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();

   EXPECT_EQ(ReadFile(pidFile), std::to_string(tavd.Pid()) + "\n");
   struct stat st;
   ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   tavd.Signal(SIGTERM);
   auto status = tavd.Wait();
   ASSERT_TRUE(status);
   EXPECT_TRUE(status->exited);
   EXPECT_EQ(status->code, 0);
   EXPECT_NE(tavd.Stderr().find("Received SIGTERM. Shutting down tavd gracefully."), std::string::npos);
}

TEST(ProcessE2E, SighupReloadsAndKeepsRunning)
{
   TempHostLayout host;
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   tavd.Signal(SIGHUP);
   ASSERT_TRUE(tavd.WaitForLog("Received SIGHUP. Reloading SSL information."));
   tavd.Signal(SIGPIPE); // ignored
   tavd.Signal(SIGTERM);
   auto status = tavd.Wait();
   ASSERT_TRUE(status);
   EXPECT_EQ(status->code, 0);
}

TEST(ProcessE2E, StressOptionsAreApplied)
{
   TempHostLayout host;
   // An unknown point is reported and start-up goes on.
   TavdProcess tavd(host, {"--stressopt", "stress.connectionResetOnStartStream=0", "--stressopt", "no.such.point=1"});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   tavd.Signal(SIGTERM);
   auto status = tavd.Wait();
   ASSERT_TRUE(status);
   EXPECT_EQ(status->code, 0);
}

// Whether a process is gone (or only a zombie nobody reaps).
bool Gone(pid_t pid)
{
   std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
   if (stat.empty()) {
      return true;
   }
   auto close = stat.rfind(')');
   return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(ProcessE2E, DaemonWritesItsPidAndStopsOnSigterm)
{
   TempHostLayout host;
   std::string pidFile = host.Path("/var/run/korvan/tavd.pid");
   std::string log = host.Path("/var/log/korvan/daemon.log");
   auto parent = RunTavd(host, {"--daemon", "--pidfile", pidFile, "--stdoutlog", log});
   ASSERT_TRUE(parent.status.exited);
   EXPECT_EQ(parent.status.code, 0); // the foreground process leaves at once
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (ReadFile(log).find("Start-up complete.") == std::string::npos &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_NE(ReadFile(log).find("Start-up complete."), std::string::npos);
   pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
   ASSERT_GT(pid, 1);
   kill(pid, SIGTERM);
   while (!Gone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   EXPECT_TRUE(Gone(pid));
   EXPECT_NE(ReadFile(log).find("Received SIGTERM. Shutting down tavd gracefully."), std::string::npos);
}

TEST(ProcessE2E, StdoutLogReceivesBothStreams)
{
   TempHostLayout host;
   std::string log = host.Path("/var/log/korvan/tavd-stdio.log");
   TavdProcess tavd(host, {"--logstdio", "--stdoutlog", log});
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (ReadFile(log).find("Start-up complete.") == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   std::string text = ReadFile(log);
   EXPECT_NE(text.find("tavd: [pid " + std::to_string(tavd.Pid()) + "] Start of stdout/stderr log.\n"),
             std::string::npos);
   EXPECT_NE(text.find("Start-up complete."), std::string::npos);
   struct stat st;
   ASSERT_EQ(stat(log.c_str(), &st), 0);
   EXPECT_EQ(
      st.st_mode & 0777, 0660u & ~[] {
         mode_t m = umask(0);
         umask(m);
         return m;
      }());
   tavd.Signal(SIGTERM);
   auto status = tavd.Wait();
   ASSERT_TRUE(status);
   EXPECT_EQ(status->code, 0);
}

} // namespace
