// ConnectionPause: when one connection's reads pause, and how they resume.
//
// Reads pause for two reasons. The listener server may ask a connection to
// pause its network reads (Request): while a request is outstanding, the
// next read completion parks under the datastore name
// "invented-ds-<groupId>", and the Release that brings the count to 0
// resumes that name. And a payload for a datastore this host cannot reach is
// not read: the connection parks under that datastore until the host
// reports it accessible again. Either way the step to replay is filed with
// the process's PausedConnections (Park), which runs it once on the resume;
// "mdvConnectionPaused" and "mdvConnectionResumed" are posted for each.
//
// Threads: safe for concurrent use without external synchronisation; no
// lock of the caller is needed, and none is taken while a replay runs.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace TavServer {

class ConnectionPause {
public:
   ConnectionPause() = default;
   ConnectionPause(const ConnectionPause&) = delete;
   ConnectionPause& operator=(const ConnectionPause&) = delete;

   // One more pause-network request; the count now outstanding.
   unsigned Request();
   // One request fewer (none when there is none). The last one resumes the
   // connections parked under groupId's invented datastore and returns true.
   bool Release(const std::string& groupId);
   bool Requested() const { return _requests.load() > 0; }

   // The datastore a pause-network request parks a connection of groupId
   // under.
   static std::string InventedDatastore(const std::string& groupId);
   // Parks a connection of groupId (client names the peer) under datastore:
   // replay runs once when the datastore is resumed. It must hold no strong
   // reference to its connection (PausedConnections::ResumeAction).
   static void Park(const std::string& datastore, const std::string& groupId, const std::string& client,
                    std::function<void()> replay);
   // Posts an event that names a connection's group and client: the two of
   // a pause, and the connection's "mdvConnectionReset".
   static void PostEvent(const char* eventId, const std::string& groupId, const std::string& client);

private:
   std::atomic<unsigned> _requests{0};
};

} // namespace TavServer
