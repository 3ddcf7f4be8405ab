// TavZwConnection: the local host's connection "uq-tav-manager" to the
// in-process data-protection manager. It has no remote peer: it runs the
// common connection life with empty steps (its probe never fails, so it
// never connects and posts no event) and holds the transport service object
// registered in the application under "TavTransportService", which the
// source side's transport service client calls in-process.
#pragma once

#include <string>

#include "platform/kernix/Object.h"
#include "server/host/AgentConnection.h"
#include "server/host/HostConnectionOwner.h"

namespace Tav::Replica {
class TransportService;
}

namespace TavServer {

class TavZwConnection : public AgentConnection {
public:
   // Throws Kernix::NotFoundException "id: TavTransportService" when the
   // object is not registered, Kernix::TypeMismatchException when it is not
   // a transport service.
   TavZwConnection(RankRWLockableObjectImpl* connectionLock, HostConnectionOwner* host);

   Kernix::Ref<Tav::Replica::TransportService> GetTransportService() const;

   std::string GetHostId() const override { return "wyd"; }
   std::string GetConnectedAddress() const override { return "localhost"; }
   std::string GetAddress() const override { return "localhost"; }

protected:
   ~TavZwConnection() override;

   TavError CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent) override;
   void GetTunnelPath(std::string& path) override { path.clear(); }
   void CreateStubAdapter(Kernix::Http::UserAgent*) override {}
   void Login(Kernix::Http::UserAgent*) override {}
   void CreateStubs() override {}
   void RegisterFilters() override {}
   void CleanupConnection() override {}
   void Heartbeat() override {}
   int32_t GetHeartbeatIntervalSec() override { return 60000000; }
   void ConnectionStateChanged(bool) override {}
   bool IsHostBeingCleanedUp() override;

private:
   HostConnectionOwner* _host;
   Kernix::Ref<Kernix::Object> _transportService;
};

} // namespace TavServer
