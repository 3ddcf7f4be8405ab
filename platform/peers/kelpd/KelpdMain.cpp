// kelpd simulator: the host management agent's SOAP interface as far as the
// replication server calls it, for tests and the demo.
//
//   kelpd --port-file F --inventory I [--port P] [--log L] [--state-dir D]
//         [--cert C --key K]
//
// Listens on 127.0.0.1:P (0: a port of the kernel's choice, written to F).
// Plain HTTP serves the local host's agent ("/agent/orvService"); a CONNECT
// to "/agentTunnel" followed by TLS with the certificate C serves a peer
// host's agent ("/agent"). The inventory I (JSON, see KelpdModel.cpp and
// SimServer.h) describes the host and may be rewritten at any time.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/peers/kelpd/Kelpd.h"
#include "platform/peers/kelpd/SimServer.h"

int main(int argc, char** argv)
{
   PeerSim::Options o;
   int port = 0;
   std::string portFile;
   for (int i = 1; i + 1 < argc; i += 2) {
      std::string a = argv[i];
      std::string v = argv[i + 1];
      if (a == "--port")
         port = std::atoi(v.c_str());
      else if (a == "--port-file")
         portFile = v;
      else if (a == "--inventory")
         o.inventoryPath = v;
      else if (a == "--log")
         o.logPath = v;
      else if (a == "--state-dir")
         o.stateDir = v;
      else if (a == "--cert")
         o.certPath = v;
      else if (a == "--key")
         o.keyPath = v;
      else {
         std::cerr << "kelpd: unknown option " << a << "\n";
         return 2;
      }
   }
   if (portFile.empty() || o.inventoryPath.empty()) {
      std::cerr << "usage: kelpd --port-file F --inventory I [--port P] [--log L] [--state-dir D] [--cert C --key K]\n";
      return 2;
   }
   if (o.stateDir.empty())
      o.stateDir = o.inventoryPath + ".d";
   o.tunnelPath = "/agentTunnel";
   o.model = Kelpd::BuildModel;
   o.versions = Kelpd::Versions;
   try {
      Kelpd::SetServer(new PeerSim::Server(o));
      Kelpd::GetServer().ServeTcp(port, portFile);
   } catch (const std::exception& e) {
      std::cerr << "kelpd: " << e.what() << "\n";
      return 1;
   }
   return 0;
}
