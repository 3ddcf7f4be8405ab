// KelpdSim and WydSim: the host agent's and the data-protection daemon's
// simulators (platform/peers/kelpd, platform/peers/wyd) started as child
// processes for a test, with their inventory file (JSON, described in
// platform/peers/kelpd/Kelpd.h and SimServer.h) in a folder of the test.
//
// KelpdSim listens on a loopback port of the kernel's choice and serves TLS
// (after a CONNECT to "/agentTunnel") with a certificate made for it; the
// server under test reaches it at the host agent's fixed port 80 through
// TAVD_LOCAL_PORTS (LocalPorts()). WydSim listens on a unix socket in the
// folder.
//
// A simulator serves one host: it resolves the host's paths below that
// host's root, which it is given (a TempHostLayout) or, without one, takes
// from the test program (its temporary host root, as the code under test in
// the program sees it).
//
// One simulator object is used by one test thread. Not copyable: it owns
// the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace TavTest {

class TempHostLayout;

class SimProcess {
public:
   SimProcess(const SimProcess&) = delete;
   SimProcess& operator=(const SimProcess&) = delete;
   ~SimProcess();

   // Replaces the inventory (atomically: the simulator never reads half).
   void SetInventory(const std::string& json) const;
   // The call log so far, one line per call ("<method> <object id>" and the
   // simulator's notes), oldest first.
   std::vector<std::string> Calls() const;
   // Waits until a line of the log contains text; false at the deadline.
   bool WaitForCall(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
   // Lines of the log that contain text.
   size_t CountCalls(const std::string& text) const;
   // Ends the simulator (nothing listens any more) and starts it again with
   // the same port, socket and folder.
   void Stop();
   void Start();
   const std::string& Dir() const { return _dir; }

protected:
   // hostRoot: the TAVD_HOST_ROOT of the child; empty: the program's.
   SimProcess(std::string dir, std::string inventory, std::string hostRoot = std::string());
   virtual void Launch() = 0;
   void Spawn(const std::vector<std::string>& argv, const std::string& readyFile);

   std::string _dir;
   std::string _hostRoot;
   pid_t _pid = -1;
};

class KelpdSim : public SimProcess {
public:
   // Starts the simulator with its files in dir (made when missing).
   // Throws std::runtime_error when it does not come up.
   explicit KelpdSim(std::string dir, std::string inventory = "{}");
   // The host agent of host, with its files in host's "/var/run/kelpd-sim".
   explicit KelpdSim(const TempHostLayout& host, std::string inventory = "{}");

   int Port() const { return _port; }
   // "80=<port>": the value of TAVD_LOCAL_PORTS that sends the host agent's
   // requests here.
   std::string LocalPorts() const;
   // The SHA-1 thumbprint ("AA:BB:...") of the simulator's certificate.
   const std::string& Thumbprint() const { return _thumbprint; }

   // An inventory in which the local host, in maintenance mode or out of it,
   // has its replication interface on address and reaches the named
   // datastores of its volumes folder ("datastore-1", "datastore-2", ... in
   // order); vms, when given, are the host's machines (one JSON object each).
   // A datastore named "qarn:..." is reported as the distributed storage
   // with directory hierarchies (its XRA kind).
   static std::string LocalHostInventory(const std::vector<std::string>& datastores, bool inMaintenanceMode = false,
                                         const std::string& address = "127.0.0.1",
                                         const std::vector<std::string>& vms = {});

protected:
   void Launch() override;

private:
   int _port = 0;
   std::string _thumbprint;
};

class WydSim : public SimProcess {
public:
   // socketPath: where the daemon listens (dir + "/proxy-wyd" when empty);
   // the server looks for it at its host root's
   // "/var/run/korvan/proxy-wyd".
   explicit WydSim(std::string dir, std::string inventory = "{}", std::string socketPath = std::string());
   const std::string& SocketPath() const { return _socket; }

protected:
   void Launch() override;

private:
   std::string _socket;
};

} // namespace TavTest
