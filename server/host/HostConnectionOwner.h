// HostConnectionOwner: what the agent connections of a host ask of the host
// object that owns them (TavServer::HostImpl implements it).
//
// The connections call these on their own threads (heartbeat timers, the
// property-collector delivery loop), with the connection's lock held for
// writing where the connection's contract says so. The connections hold no
// reference to their owner: the owner stops each of them (under its
// connection lock) before it goes, at removal or at the latest in its
// destructor, and no pass calls it after that. Only the property filter's
// callback, which the manager may still deliver after the stop, keeps a
// counted reference to the owner.
#pragma once

#include <string>

#include "server/host/PropertyCollectorManager.h"
#include "shared/TavError.h"

namespace TavServer {

class HostConnectionOwner {
public:
   // The host's id ("local-host" for this host).
   virtual std::string GetId() const = 0;
   // The host is being removed: heartbeats stop.
   virtual bool IsRemoved() const = 0;
   // A heartbeat of the host agent failed; called before it reconnects.
   virtual void ClearDatastoresOnReconnect() = 0;
   // After every heartbeat pass of the host agent: the outcome.
   virtual void UpdateConnectivity(bool connected, TavError err) = 0;
   // The callback of the host agent's property filter (delivery loop).
   virtual void HostPropertyCallback(const std::string& filterId,
                                     const PropertyCollectorManager::ObjectUpdates& updates,
                                     Zulat::MethodFault* fault) = 0;
   // The host's text for logins to the data-protection daemon. May throw
   // the host agent's exceptions.
   virtual std::string QueryQarnSystemText() = 0;

protected:
   ~HostConnectionOwner() = default;
};

} // namespace TavServer
