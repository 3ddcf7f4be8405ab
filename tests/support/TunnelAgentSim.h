// TunnelAgentSim: the host's tunnel-agent simulator (platform/peers/
// tunnel-agent) started as a child process for a test, listening on a unix
// socket where the client under test looks for it (a started tavd-bin at
// its host's fixed path; a provider in the test process at the path given
// to PlainOrSecureSocket::SetTunnelAgentPath, which the caller sets).
//
// One TunnelAgentSim is used by one test thread. Not copyable: it owns the
// child and its socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace TavTest {

class TunnelAgentSim {
public:
   // Starts the simulator on path with the extra arguments (e.g. "--status",
   // "403"), its output appended to logPath ("": this process's), and waits
   // until it accepts connections. Throws std::runtime_error when it does
   // not within ten seconds.
   explicit TunnelAgentSim(std::string path, std::string logPath = "", std::vector<std::string> extra = {});
   // Ends the child (SIGTERM), reaps it and removes the socket.
   ~TunnelAgentSim();
   TunnelAgentSim(const TunnelAgentSim&) = delete;
   TunnelAgentSim& operator=(const TunnelAgentSim&) = delete;

   const std::string& Path() const { return _path; }
   // What it wrote to logPath so far; "" without one.
   std::string Output() const;

private:
   std::string _path;
   std::string _logPath;
   pid_t _pid = -1;
};

} // namespace TavTest
