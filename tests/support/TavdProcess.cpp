#include "tests/support/TavdProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace TavTest {
namespace {
std::atomic<int> runCounter{0};
constexpr auto kPollStep = std::chrono::milliseconds(10);
} // namespace

const char* TavdBinary()
{
   const char* copy = std::getenv("TAVD_TEST_BIN");
   return copy != nullptr && *copy != '\0' ? copy : TAVD_BIN_PATH;
}

namespace {

// Binds a loopback TCP socket to port (0: one the kernel picks); the port
// bound, or 0 when it is taken.
int BindLoopback(int port)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      throw std::runtime_error("cannot create a socket to find a free port");
   }
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   a.sin_port = htons(static_cast<uint16_t>(port));
   socklen_t len = sizeof(a);
   const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
   ::close(fd);
   return bound ? ntohs(a.sin_port) : 0;
}

// The lowest port the kernel hands out for outgoing connections.
int EphemeralLow()
{
   std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
   int low = 0, high = 0;
   return in >> low >> high ? low : 0;
}

// A port handed out stays reserved for a while, through a lock on a file of
// its own that every test process on the machine checks before it takes a
// port: the port is free until the server binds it, and a second pick of it
// meanwhile (by another test, or for the same server's other listener) made
// one of the two servers fail its start-up. The lock goes with its file
// descriptor, so a test process that ends leaves nothing held.
class PortReservations {
public:
   // Whether the port was free to reserve; true too when the folder of the
   // locks cannot be used (the bind check is then all there is).
   bool Reserve(int port)
   {
      std::lock_guard<std::mutex> g(_lock);
      const auto now = std::chrono::steady_clock::now();
      while (!_held.empty() && now - _held.front().first > kHold) {
         ::close(_held.front().second);
         _held.pop_front();
      }
      const std::string dir = Folder();
      if (dir.empty()) {
         return true;
      }
      const std::string file = dir + "/" + std::to_string(port);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
         return true;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
         ::close(fd);
         return false;
      }
      _held.emplace_back(now, fd);
      return true;
   }

private:
   // Long enough for any server to be started and bound on its port.
   static constexpr auto kHold = std::chrono::seconds(60);

   static std::string Folder()
   {
      // Machine-wide, not below $TMPDIR: each test run has a temporary
      // folder of its own, and runs going on side by side must see each
      // other's reservations. A lock ends with its holder, so nothing left
      // here by an earlier run holds a port.
      std::error_code ec;
      const std::filesystem::path dir = "/tmp/tavd-test-ports";
      std::filesystem::create_directories(dir, ec);
      if (ec) {
         return {};
      }
      // Every user's test processes share it.
      std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ec);
      return dir.string();
   }

   std::mutex _lock;
   std::deque<std::pair<std::chrono::steady_clock::time_point, int>> _held;
};

PortReservations& Reservations()
{
   static auto* r = new PortReservations; // used until the process ends
   return *r;
}

int ReservedFreePort(int port)
{
   const int bound = BindLoopback(port);
   return bound != 0 && Reservations().Reserve(bound) ? bound : 0;
}

} // namespace

int FreeLocalPort()
{
   // A port the kernel picks is one of those it also gives to outgoing
   // connections, and any test's connection may take it before the server
   // binds it. Below that range only other callers of this function compete,
   // at random among thousands of ports.
   static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
   const int low = EphemeralLow();
   if (low > 12000) {
      std::uniform_int_distribution<int> port(10000, low - 1);
      for (int i = 0; i < 200; ++i) {
         if (int p = ReservedFreePort(port(pick))) {
            return p;
         }
      }
   }
   for (int i = 0; i < 20; ++i) {
      if (int p = ReservedFreePort(0)) {
         return p;
      }
   }
   throw std::runtime_error("cannot find a free loopback port");
}

TavdProcess::TavdProcess(const TempHostLayout& layout, std::vector<std::string> args, std::vector<std::string> extraEnv,
                         std::optional<uid_t> runAsUid)
{
   int n = runCounter++;
   _stdoutPath = layout.Path("/var/log/korvan/tavd-" + std::to_string(n) + ".stdout");
   _stderrPath = layout.Path("/var/log/korvan/tavd-" + std::to_string(n) + ".stderr");

   std::vector<std::string> words;
   words.emplace_back(TavdBinary());
   words.insert(words.end(), args.begin(), args.end());
   auto has = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
   if (has("--mdvport") && !has("--mdvsport")) {
      words.emplace_back("--mdvsport");
      words.emplace_back(std::to_string(FreeLocalPort()));
   }
   std::vector<std::string> env;
   for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TAVD_HOST_ROOT=", 15) != 0) {
         env.emplace_back(*e);
      }
   }
   env.push_back("TAVD_HOST_ROOT=" + layout.Root());
   env.insert(env.end(), extraEnv.begin(), extraEnv.end());

   // Everything the child needs is prepared before fork: after it only
   // async-signal-safe calls run.
   std::vector<char*> argv, envp;
   for (auto& w : words) {
      argv.push_back(w.data());
   }
   argv.push_back(nullptr);
   for (auto& e : env) {
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);
   int outFd = open(_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   int errFd = open(_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (outFd < 0 || errFd < 0) {
      throw std::runtime_error("cannot create the output files of tavd-bin");
   }
   _pid = fork();
   if (_pid == 0) {
      setpgid(0, 0);
      dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      int nullFd = open("/dev/null", O_RDONLY);
      dup2(nullFd, STDIN_FILENO);
      if (runAsUid && (setgroups(0, nullptr) != 0 || setresgid(*runAsUid, *runAsUid, *runAsUid) != 0 ||
                       setresuid(*runAsUid, *runAsUid, *runAsUid) != 0)) {
         _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
   }
   close(outFd);
   close(errFd);
   if (_pid < 0) {
      throw std::runtime_error("fork failed");
   }
   setpgid(_pid, _pid); // both sides, so the group exists before we signal it
}

TavdProcess::~TavdProcess()
{
   if (_pid > 0 && !_status) {
      kill(-_pid, SIGKILL);
      kill(_pid, SIGKILL);
      Reap(0);
   }
}

void TavdProcess::Signal(int signo) const { kill(_pid, signo); }

bool TavdProcess::Reap(int flags)
{
   if (_status) {
      return true;
   }
   int raw = 0;
   pid_t r = waitpid(_pid, &raw, flags);
   if (r != _pid) {
      return false;
   }
   ExitStatus s;
   if (WIFEXITED(raw)) {
      s.exited = true;
      s.code = WEXITSTATUS(raw);
   } else if (WIFSIGNALED(raw)) {
      s.signal = WTERMSIG(raw);
   }
   _status = s;
   return true;
}

std::optional<ExitStatus> TavdProcess::Wait(std::chrono::milliseconds deadline)
{
   auto end = std::chrono::steady_clock::now() + deadline;
   while (!Reap(WNOHANG)) {
      if (std::chrono::steady_clock::now() >= end) {
         return std::nullopt;
      }
      std::this_thread::sleep_for(kPollStep);
   }
   return _status;
}

uint64_t TavdProcess::StatusBytes(const char* field) const
{
   std::ifstream in("/proc/" + std::to_string(_pid) + "/status");
   const std::string_view name(field);
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind(name, 0) == 0) {
         std::istringstream words(line.substr(name.size()));
         uint64_t kib = 0;
         words >> kib;
         return kib * 1024;
      }
   }
   return 0;
}

double TavdProcess::CpuSeconds() const
{
   std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
   std::string stat;
   std::getline(in, stat);
   // The command name (field 2) is in parentheses and may hold spaces:
   // count the fields after its closing one. utime and stime are fields
   // 14 and 15.
   const size_t close = stat.rfind(')');
   if (close == std::string::npos)
      return 0;
   std::istringstream fields(stat.substr(close + 1));
   std::string field;
   unsigned long long utime = 0, stime = 0;
   for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14)
         utime = std::strtoull(field.c_str(), nullptr, 10);
      else if (i == 15)
         stime = std::strtoull(field.c_str(), nullptr, 10);
   }
   return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool TavdProcess::WaitForLog(const std::string& text, std::chrono::milliseconds deadline)
{
   auto end = std::chrono::steady_clock::now() + deadline;
   for (;;) {
      if (Stderr().find(text) != std::string::npos) {
         return true;
      }
      if (Reap(WNOHANG)) {
         return Stderr().find(text) != std::string::npos;
      }
      if (std::chrono::steady_clock::now() >= end) {
         return false;
      }
      std::this_thread::sleep_for(kPollStep);
   }
}

TavdRun RunTavd(const TempHostLayout& layout, std::vector<std::string> args, std::chrono::milliseconds deadline)
{
   TavdProcess p(layout, std::move(args));
   TavdRun run;
   auto status = p.Wait(deadline);
   if (status) {
      run.status = *status;
   }
   run.out = p.Stdout();
   run.err = p.Stderr();
   return run;
}

void ExpectCleanStop(TavdProcess& tavd)
{
   tavd.Signal(SIGTERM);
   const std::optional<ExitStatus> status = tavd.Wait();
   ASSERT_TRUE(status) << "the server did not stop\n" << tavd.Stderr();
   EXPECT_TRUE(status->exited) << "ended by signal " << status->signal << "\n" << tavd.Stderr();
   EXPECT_EQ(status->code, 0) << tavd.Stderr();
}

} // namespace TavTest
