#include "server/host/TavZwConnection.h"

#include "platform/kernix/App.h"
#include "types/TavReplica.h"

namespace TavServer {

namespace {

std::string ZwName(HostConnectionOwner* host) { return host->GetId() + "/uq-tav-manager"; }

} // namespace

TavZwConnection::TavZwConnection(RankRWLockableObjectImpl* connectionLock, HostConnectionOwner* host)
   : AgentConnection(
        connectionLock, [] {}, [](bool, TavError) {}, ZwName(host)),
     _host(host),
     _transportService(Kernix::Service::GetApp()->GetObject<Tav::Replica::TransportService>("TavTransportService"))
{}

TavZwConnection::~TavZwConnection() { _transportService.Reset(); }

Kernix::Ref<Tav::Replica::TransportService> TavZwConnection::GetTransportService() const
{
   return Kernix::Ref<Tav::Replica::TransportService>(
      dynamic_cast<Tav::Replica::TransportService*>(const_cast<Kernix::Object*>(_transportService.get())));
}

TavError TavZwConnection::CreateLoginSpec(bool& retryImmediately, Kernix::Ref<Kernix::Http::UserAgent>& userAgent)
{
   retryImmediately = false;
   userAgent.Reset();
   return TavError::NONE;
}

bool TavZwConnection::IsHostBeingCleanedUp() { return _host->IsRemoved(); }

} // namespace TavServer
