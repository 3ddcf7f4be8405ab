// tavd-bin started as a process: what operators and scripts see of its
// command line, its exit codes and its stop.
#include "tests/support/TavdProcess.h"
#include "tests/support/SysCallCheck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <set>
#include <thread>

using namespace TavTest;

namespace {

// The whole line of a log that holds needle, or "" when none does.
std::string LineWith(const std::string& log, const std::string& needle)
{
   // For the log "a\nb x\nc" and the needle "x", at is 4, the line break before it is at 1 and the
   // one after it at 5, so the result is the 3 characters from 2: "b x".
   const size_t at = log.find(needle);
   if (at == std::string::npos) {
      return "";
   }
   // Either search may find nothing: a first line then starts at 0, and a last line without a line
   // break runs to the end of the log.
   const size_t begin = log.rfind('\n', at);
   const size_t end = log.find('\n', at);
   return log.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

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
   // The output is compared whole, so a stray line on stdout would fail the case too.
   for (const auto& c : cases) {
      auto run = RunTavd(host, c.args);
      EXPECT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.code, 0);
      EXPECT_EQ(run.out, c.out);
   }
   // The build number differs between builds, so just its form is checked: some text ending in a
   // line break.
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
      // Names the option in the message of a failing case, since all cases share the same
      // assertions.
      SCOPED_TRACE(c.args.front());
      auto run = RunTavd(host, c.args);
      EXPECT_TRUE(run.status.exited);
      EXPECT_EQ(run.status.code, c.code);
      // err needs to be just a part of the output, which lets a case give the start of a longer
      // message, as "Usage: " does for an unknown option.
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
   }
}

TEST(ProcessE2E, HelpPrintsTheWholeUsageText)
{
   TempHostLayout host;
   auto run = RunTavd(host, {"-H"});
   // Asking for help ends with the same code as an unknown option, and the text goes to stderr.
   EXPECT_EQ(run.status.code, 11);
   EXPECT_NE(run.err.find("  --stressopt              Set stressopt (expects NAME=NUM)\n"), std::string::npos);
   EXPECT_NE(run.err.find("  --help                   show this help\n"), std::string::npos);
}

TEST(ProcessE2E, PortOutOfRangeIsFoundAtThePortCheck)
{
   TempHostLayout host;
   // 70000 is a well-formed number above the highest port, 65535, so it gets past the parsing that
   // refuses ",," and is caught later, with the same code but another message.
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
   // Splits at line breaks: "a\nb\n" gives "a" from 0 and "b" from 2, and the search from 4 finds
   // nothing and ends the loop. Text after the last line break would not be collected, so the
   // check of the last character below matters.
   for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      keys.push_back(text.substr(start, nl - start));
   }
   EXPECT_FALSE(keys.empty());
   // The order is that of std::string comparison, by character value, so capitals sort before
   // small letters.
   EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
   EXPECT_NE(std::find(keys.begin(), keys.end(), "enableIoTrackers"), keys.end());
   EXPECT_NE(std::find(keys.begin(), keys.end(), "maxClientOpId"), keys.end());
   EXPECT_EQ(text.back(), '\n');

   // The directory does not exist, so the file cannot be created.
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
   // No argument of this run sets the option, so the 64 can come from the stored configuration.
   EXPECT_NE(run.err.find("maxClientOpId (true)=64"), std::string::npos) << run.err;
}

TEST(ProcessE2E, MalformedStressOptionEnds27)
{
   TempHostLayout host;
   // In turn: no equals sign, an empty name and an empty number.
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
   // The word struct is needed, because the function of the same name hides the type.
   struct stat st;
   ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   // The statistics service starts before the storage layers and stops
   // after the listeners.
   EXPECT_NE(LineWith(tavd.Stderr(), "[Main] Starting StatSvc").find(" info "), std::string::npos) << tavd.Stderr();

   ExpectCleanStop(tavd);
   // Copied after the stop has ended, so the shutdown messages are in it.
   const std::string log = tavd.Stderr();
   // The later searches start here, so a similar message from before the signal cannot satisfy
   // them.
   const size_t stop = log.find("Received SIGTERM. Shutting down tavd gracefully.");
   EXPECT_NE(stop, std::string::npos);
   EXPECT_NE(log.find("Shutting down MDV connections and listener.", stop), std::string::npos) << log;
   EXPECT_GT(log.find("[Main] Shutting down Stat service.", stop),
             log.find("Shutting down MDV connections and listener.", stop))
      << log;
   // The stop waits until no long-running operation runs (none does here).
   EXPECT_NE(tavd.Stderr().find("Waiting for 0 LROs to complete"), std::string::npos);
   EXPECT_NE(tavd.Stderr().find("Done waiting for all LROs to complete"), std::string::npos);
}

// A stop asked while the server starts ends it with the step under way: the
// start starts no further step, and the stop does not wait out its turns.
TEST(ProcessE2E, SigtermDuringStartUpEndsItAtOnceWithZero)
{
   const char* moments[] = {"Stunning firewall ports.", "Starting IO Service Pool", "Starting StatSvc",
                            "No old cleanups found in database.", "Listening for MDV connections on:"};
   for (const char* moment : moments) {
      SCOPED_TRACE(moment);
      // A new layout for each moment, so that what an interrupted start left behind does not reach
      // the next round.
      TempHostLayout host;
      TavdProcess tavd(host, {});
      ASSERT_TRUE(tavd.WaitForLog(moment)) << tavd.Stderr();
      // The signal arrives at or a little after the named step, as the server runs on while its
      // log is being watched.
      tavd.Signal(SIGTERM);
      // Waiting out the start-up turns took ten seconds.
      auto status = tavd.Wait(std::chrono::seconds(5));
      // An empty status means the process was still running when the time was up; the assertion
      // must be fatal because status is dereferenced next.
      ASSERT_TRUE(status.has_value()) << tavd.Stderr();
      // A process killed by the signal's default action would not count as exited, so this shows
      // that the signal was handled.
      EXPECT_TRUE(status->exited) << tavd.Stderr();
      EXPECT_EQ(status->code, 0) << tavd.Stderr();
   }
}

TEST(ProcessE2E, SighupReloadsAndKeepsRunning)
{
   TempHostLayout host;
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   // The default action of SIGHUP ends a process, as does that of SIGPIPE below, so the clean stop
   // at the end also shows that the server survived both.
   tavd.Signal(SIGHUP);
   ASSERT_TRUE(tavd.WaitForLog("Received SIGHUP. Reloading SSL information."));
   tavd.Signal(SIGPIPE); // ignored
   ExpectCleanStop(tavd);
}

// Connects to a loopback port; -1 when nobody accepts.
int ConnectLoopback(int port)
{
   // The caller owns the returned descriptor and must close it. If no socket can be made, connect
   // fails on the bad descriptor and the result is -1 as well.
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(static_cast<uint16_t>(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
   }
   // Limits each read to 20 seconds: a server that neither answers nor closes makes read return -1
   // instead of hanging the test.
   timeval tv{20, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
   return fd;
}

TEST(ProcessE2E, StressOptionsAreApplied)
{
   TempHostLayout host;
   host.SetConfig("log/level", "trivia"); // accepted connections are named
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   // Chosen here rather than left to the server, since the test has to connect to the same port
   // later.
   const int port = FreeLocalPort();
   // Every data-path stream fails as it starts; an unknown point is reported
   // and start-up goes on.
   TavdProcess tavd(host, {"--mdvport", std::to_string(port), "--stressopt", "stress.connectionResetOnStartStream=1",
                           "--stressopt", "no.such.point=1"});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   EXPECT_NE(tavd.Stderr().find("Unknown stress option: no.such.point"), std::string::npos) << tavd.Stderr();

   int fd = ConnectLoopback(port);
   ASSERT_GE(fd, 0);
   sockaddr_in self{};
   socklen_t len = sizeof(self);
   // The system picked the client's port during connect. It is read while the socket is open,
   // because the log identifies the connection by it.
   ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
   const std::string client = std::to_string(ntohs(self.sin_port));
   // The stream fails as it starts and is closed unanswered, before the
   // server would wait for a handshake.
   char c;
   // 0 is an orderly end of the stream; a time-out or a reset would give -1 and fail.
   EXPECT_EQ(read(fd, &c, 1), 0);
   close(fd);
   // Waited for, since the client may see the close before the server has logged it. The check for
   // an absent message comes after it, when this connection is over.
   EXPECT_TRUE(tavd.WaitForLog("Closing MDV ASIO <TCP '127.0.0.1 : " + client + "'>")) << tavd.Stderr();
   EXPECT_EQ(tavd.Stderr().find("Accepted data-path connection [127.0.0.1]:" + client), std::string::npos)
      << tavd.Stderr();

   ExpectCleanStop(tavd);
}

TEST(ProcessE2E, AHostWithoutTheEncryptionFilterDoesNotStart)
{
   TempHostLayout host;
   const std::string plugin = host.Path("/usr/lib/korvan/plugins/libdfilt-disk-korvanzcrypt.so");
   const std::string aside = host.Path("/filter-aside.so");
   // Moved aside rather than deleted, so the same layout can be made whole again below.
   ASSERT_SYS_OK(rename(plugin.c_str(), aside.c_str()), plugin + " -> " + aside);
   auto run = RunTavd(host, {});
   EXPECT_TRUE(run.status.exited);
   EXPECT_EQ(run.status.code, 30);
   // The loader says why, naming the file, as an error the operator can
   // mend; then the set-up gives up.
   const size_t why = run.err.find("Plug-in " + plugin + " not found");
   EXPECT_NE(why, std::string::npos) << run.err;
   EXPECT_NE(LineWith(run.err, "Plug-in " + plugin + " not found").find("Z error "), std::string::npos) << run.err;
   EXPECT_NE(run.err.find("Cannot initialize ZCrypt filter instance", why), std::string::npos) << run.err;
   EXPECT_EQ(run.err.find("Start-up complete."), std::string::npos);

   // The counter-check: with the file back and nothing else changed, the same layout starts, so
   // the missing file was the cause.
   ASSERT_SYS_OK(rename(aside.c_str(), plugin.c_str()), aside + " -> " + plugin);
   TavdProcess tavd(host, {});
   ASSERT_TRUE(tavd.WaitForLog("Start-up complete.")) << tavd.Stderr();
   ExpectCleanStop(tavd);
}

// Whether a process is gone (or only a zombie nobody reaps).
bool Gone(pid_t pid)
{
   // Read from /proc because a zombie still has its process id, so sending it a signal 0 would
   // succeed and not tell it from a running process.
   std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
   if (stat.empty()) {
      return true;
   }
   // The state letter follows the process name in brackets, and the name may itself hold brackets
   // or spaces, hence the search from the end. In "42 (a) b) Z 1" the last bracket is at 8 and the
   // letter at 10.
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
   // One limit of 30 seconds covers both the start and the stop.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   // The daemon was started by a process that has already left, so it is no child of the test and
   // cannot be waited for; its log, pid file and /proc entry are polled instead.
   while (ReadFile(log).find("Start-up complete.") == std::string::npos &&
          std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   ASSERT_NE(ReadFile(log).find("Start-up complete."), std::string::npos);
   // stol stops at the line break and throws when the file is empty.
   pid_t pid = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
   // Guards the kill: 0 would signal the test's own process group, and -1 every process it may
   // signal.
   ASSERT_GT(pid, 1);
   kill(pid, SIGTERM);
   while (!Gone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   // Asked again, because the loop also ends when the time is up.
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
   // The expected mode is 0660 less the bits of the umask, taken from the test process: a umask of
   // 022 gives 0640.
   EXPECT_EQ(
      st.st_mode & 0777, 0660u & ~[] {
         // umask can be read just by setting it, so it is set to 0 for a moment and put back at
         // once.
         mode_t m = umask(0);
         umask(m);
         return m;
      }());
   ExpectCleanStop(tavd);
}

// The tests of a machine pick their servers' ports at the same time: a port
// given to one is not given again, to it or to another process, before its
// server has had time to bind it.
TEST(ProcessE2E, AFreePortIsGivenToOneCallerOnly)
{
   constexpr int kPicks = 400;
   std::set<int> mine;
   for (int i = 0; i < kPicks; ++i) {
      // insert reports false in second when the port is already in the set.
      EXPECT_TRUE(mine.insert(FreeLocalPort()).second) << "a port given twice in one process";
   }
   int fds[2];
   ASSERT_EQ(::pipe(fds), 0);
   // Forked after the parent's picks, so the child's ports are asked for while all of the parent's
   // have already been given out.
   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      ::close(fds[0]);
      for (int i = 0; i < kPicks; ++i) {
         const int port = FreeLocalPort();
         // The child reports through the pipe and leaves with _exit, so it does not run the test
         // framework's remaining steps or flush output buffers copied from the parent.
         if (::write(fds[1], &port, sizeof(port)) != sizeof(port)) {
            ::_exit(1);
         }
      }
      ::_exit(0);
   }
   ::close(fds[1]);
   int port = 0, shared = 0, got = 0;
   // read returns 0 once no write end is open. The parent has closed its own just before;
   // otherwise this loop would wait forever after the child has gone.
   while (::read(fds[0], &port, sizeof(port)) == sizeof(port)) {
      ++got;
      shared += static_cast<int>(mine.count(port));
   }
   ::close(fds[0]);
   int status = 0;
   // Reaps the child after the pipe is drained, so a child blocked on a full pipe cannot hold up
   // both sides.
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   // Without this count, a child that sent nothing would pass the check for shared ports.
   EXPECT_EQ(got, kPicks);
   EXPECT_EQ(shared, 0) << "ports given to both processes";
}

} // namespace
