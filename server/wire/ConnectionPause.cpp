/*
 * Counts pause requests in one atomic and turns a pause into an entry in the process's
 * PausedConnections, keyed by datastore name. Request and Release only move the count; a caller
 * that finds Requested true parks the connection with Park, and the Release that takes the last
 * request resumes the invented name.
 */
#include "server/wire/ConnectionPause.h"

#include "platform/kernix/Logger.h"
#include "server/core/StatsEvents.h"
#include "server/wire/PausedConnections.h"
#include "shared/TavError.h"
#include "shared/TavLogger.h"

namespace TavServer {

void ConnectionPause::PostEvent(const char* eventId, const std::string& groupId, const std::string& client)
{
   StatsEvent ev;
   ev.Add("eventID", std::string(eventId));
   ev.Add("groupID", groupId);
   ev.Add("clientAddress", client);
   StatsEvents::Post(ev);
}

unsigned ConnectionPause::Request() { return ++_requests; }

bool ConnectionPause::Release(const std::string& groupId)
{
   unsigned now = _requests.load();
   // A failed exchange reloads now, and the loop stops at 0, so the count cannot wrap. now ends as
   // the value before the decrement: 2 returns false, 1 means this call took the last request, 0
   // means there was none.
   while (now > 0 && !_requests.compare_exchange_weak(now, now - 1)) {}
   if (now != 1) {
      return false;
   }
   PausedConnections::Get().ResumeConnections({InventedDatastore(groupId)});
   return true;
}

std::string ConnectionPause::InventedDatastore(const std::string& groupId) { return "invented-ds-" + groupId; }

void ConnectionPause::Park(const std::string& datastore, const std::string& groupId, const std::string& client,
                           std::function<void()> replay)
{
   PostEvent("mdvConnectionPaused", groupId, client);
   // Group and client are captured by value because the replay may run after Park's caller and its
   // strings are gone.
   PausedConnections::Get().PauseConnection(datastore, [replay = std::move(replay), groupId, client]() mutable {
      PostEvent("mdvConnectionResumed", groupId, client);
      replay();
   });
   // Built just to format the log text; it is printed at INFO level and not returned.
   TavError err = TavError::NewTav(TavErrorCode::StorageNotAccessible);
   err.Comment("Connection is paused");
   err.Comment("Datastore '%1' is inaccessible. Pausing reads for the current connection, client address: '%2', "
               "group: '%3'",
               datastore, client, groupId);
   err.PrintMessages(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO);
}

} // namespace TavServer
