// UqTransportBridge: how the data-protection daemon reaches the transport
// providers of this library in another process. The library serves every
// provider registered with UqTransport_Create on a unix socket named after
// it, in the host's run folder ("/var/run/korvan/uqtransport-<provider>"
// below the host root); the daemon stand-in connects there for each sync it
// runs for that provider.
//
// One connection carries one sync. The daemon writes one line, a JSON
// object (RequestToJson): provider, sync type, protected entity, options and
// disks (each with the snapshot's image file). The library starts the sync
// toward the provider as UqTransportDriver_StartSync does; while it runs,
// each rise of the percentage the provider reports
// (UqTransport_SyncSetProgress) is sent as a line {"progress": n}, capped
// at 100 and never lower than the one before; once the provider has
// completed the sync the library answers with one JSON line: its status
// and result list (ReplyFromJson). A line "cancel" from the daemon before the answer
// reaches the provider's sync cancel; the daemon closing the connection
// early does the same. A provider that is not registered (or a request that
// cannot be read) is answered at once with status 2 and no results.
//
// Contract the system relies on:
//  - Serving starts when UqTransport_Create succeeds and ends in
//    UqTransport_Destroy, which cancels the syncs still being served and
//    waits for their connections to end. A run folder that does not exist
//    leaves the provider reachable only in process.
//  - RunSync blocks its caller until the answer arrives, the connection
//    fails (false) or cancelled() turns true, which sends "cancel" and goes
//    on waiting for the answer. progress, when given, hears each rise of
//    the sync's percentage on the caller's thread (1..100, rising only).
//  - Safe on any thread; each call uses its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace UqTransportBridge {

struct Disk {
   std::string diskKey; // UUID text
   std::string diskId;
   std::string imagePath;
   uint64_t extentSize = 0;
   uint32_t readDelayMs = 0;
   bool allChanged = true;
   std::vector<uint64_t> changed;
};

struct Request {
   std::string provider;
   uint32_t syncType = 0;
   std::string pe; // UUID text; zero when not a UUID
   std::vector<std::pair<std::string, std::string>> options;
   std::vector<Disk> disks;
};

struct Reply {
   int status = 2;
   std::vector<std::pair<std::string, std::string>> results;
};

// "<runDir>/uqtransport-<provider>".
std::string SocketPath(const std::string& runDir, const std::string& provider);

std::string RequestToJson(const Request& request);
bool RequestFromJson(const std::string& text, Request& out);
std::string ReplyToJson(const Reply& reply);
bool ReplyFromJson(const std::string& text, Reply& out);

// The daemon's side: runs one sync through the socket at socketPath.
bool RunSync(const std::string& socketPath, const Request& request, const std::function<bool()>& cancelled, Reply& out,
             const std::function<void(uint32_t)>& progress = nullptr);

// The library's side (UqTransport.cpp).
void StartServing(const std::string& provider);
void StopServing(const std::string& provider);

} // namespace UqTransportBridge
