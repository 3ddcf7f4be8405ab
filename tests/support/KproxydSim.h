// KproxydSim: the reverse proxy's configuration-service simulator
// (platform/peers/kproxyd) started as a child process for a test.
//
// It listens on a loopback port of the kernel's choice and keeps its
// documents and request log in a folder of the test. The server under test
// reaches it at its fixed port 549 through TAVD_LOCAL_PORTS (LocalPorts()):
// set in this process's environment for a unit test, or given to a started
// tavd-bin.
//
// One KproxydSim is used by one test thread. Not copyable: it owns the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace TavTest {

class KproxydSim {
public:
   // Starts the simulator with its files in dir (made when missing).
   // Throws std::runtime_error when it does not come up.
   explicit KproxydSim(std::string dir);
   // Ends the child (SIGTERM, then SIGKILL) and reaps it.
   ~KproxydSim();
   KproxydSim(const KproxydSim&) = delete;
   KproxydSim& operator=(const KproxydSim&) = delete;

   int Port() const { return _port; }
   // "549=<port>", the value of TAVD_LOCAL_PORTS that sends the server's
   // requests here.
   std::string LocalPorts() const;

   // Ends the simulator, so that requests find nothing listening, and starts
   // it again on the same port and folder.
   void Stop();
   void Start();

   // The stored document of that name, or nullopt when there is none.
   std::optional<std::string> Document(const std::string& name = "tavd-endpoints.json") const;
   // Every request so far, "<METHOD> <path> <status>", oldest first.
   std::vector<std::string> Requests() const;
   // Waits until at least count requests were answered; false at the
   // deadline.
   bool WaitForRequests(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
   // Replaces the control file: "PUT <status>", "DELETE <status>" and
   // "delay <ms>" lines change the answers from the next request on; "" is
   // the normal behaviour.
   void SetControl(const std::string& text) const;

private:
   void Launch(int port);

   std::string _dir;
   int _port = 0;
   pid_t _pid = -1;
};

} // namespace TavTest
