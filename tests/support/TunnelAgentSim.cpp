#include "tests/support/TunnelAgentSim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/SimFiles.h"
#include "tests/support/UnixSocketClient.h"

namespace TavTest {

TunnelAgentSim::TunnelAgentSim(std::string path, std::string logPath, std::vector<std::string> extra)
   : _path(std::move(path)),
     _logPath(std::move(logPath))
{
   std::vector<std::string> args = {TUNNEL_AGENT_BIN_PATH, "--socket", _path};
   args.insert(args.end(), extra.begin(), extra.end());
   _pid = ::fork();
   if (_pid < 0) {
      throw std::runtime_error("fork of the tunnel agent failed");
   }
   if (_pid == 0) {
      if (!_logPath.empty()) {
         int fd = ::open(_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
         if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
         }
      }
      std::vector<char*> argv;
      for (auto& a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
   }
   // Each probe connects or fails at once, so this waits only for the
   // child's start-up.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   for (;;) {
      const int fd = ConnectUnix(_path);
      if (fd >= 0) {
         ::close(fd);
         return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   ::kill(_pid, SIGKILL);
   ::waitpid(_pid, nullptr, 0);
   throw std::runtime_error("the tunnel agent did not listen on " + _path);
}

TunnelAgentSim::~TunnelAgentSim()
{
   ::kill(_pid, SIGTERM);
   ::waitpid(_pid, nullptr, 0);
   ::unlink(_path.c_str());
}

std::string TunnelAgentSim::Output() const
{
   bool found = false;
   return _logPath.empty() ? std::string() : SimFiles::Read(_logPath, found);
}

} // namespace TavTest
