/*
 * Handles the commands that establish what a connection may do: logging in, opening a group's
 * session, and handing the socket to the local agent. Each handler copies its fixed record out of
 * the request, lets the connection's admission object or the group's handler decide, and answers
 * through SendResponse on success and failure alike. Login state kept by the admission object is
 * what InitSession and RemoteTunnel later consult. FindServer is answered with a fixed error.
 */
#include "server/wire/SessionCommands.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/core/SocketHandoff.h"
#include "server/core/StatsEvents.h"
#include "server/wire/ClientConnectionOptions.h"
#include "server/wire/ConnectionAdmission.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/WireCommandContext.h"
#include "server/wire/WireServerStream.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::MiscLog(); }

// An option that is not set never fires.
bool Fires(const Kernix::Ref<Kernix::StressOption>& opt) { return opt && Kernix::GetRandomStressOptionHit(opt); }

// What a session's set-up counts in the group's traffic, both ways in.
constexpr uint64_t kSessionSetupBytes = 156;

} // namespace

void SessionCommands::Login(WireCommandContext& c, TavWireRequest& req)
{
   TavWireLoginRequest rec;
   // Copied rather than cast, so the request buffer need not be aligned for the record. The bytes
   // after the record are passed to the admission object separately.
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   bool hidden = false;
   TavError err = c.Admission().Login(rec, req.CommandHeader() + sizeof(rec), c.ClientName(), hidden);
   if (err && !hidden) {
      err.Comment("ClientConnection (client=%1) failed login attempt", c.ClientName());
   }
   c.SendResponse(req.Header(), err, nullptr, 0, err.IsError());
}

// err runs through the whole sequence, and each step is skipped once one has failed. The group's
// session is touched only by Connect, after the stream has been accepted, so a refused connection
// does not disturb it.
void SessionCommands::InitSession(WireCommandContext& c, TavWireRequest& req)
{
   TavWireInitSessionRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   const std::string groupId = TavWire::FieldText(rec.groupId, TavWire::kIdSize);
   const uint64_t presented = req.Header().sessionId;
   ConnectionAdmission& admission = c.Admission();
   bool loggedIn = false;
   TavError err = admission.BeginSession(rec.checksumFlag != 0, groupId, loggedIn);
   // Replaces whatever BeginSession returned, so a closing connection goes no further.
   if (c.IsStopping()) {
      err = TavError::New().Comment("Connection closed on session init");
   }
   Kernix::Ref<GroupClientHandler> handler;
   if (!err) {
      Tav_UUID gid{};
      err = StringToGroupID(groupId, gid);
      handler = err ? nullptr : GroupClientHandler::Find(gid);
      if (!handler) {
         // A malformed id and an unknown group get the same answer; the parse error is replaced.
         err = TavError::NewTav(TavErrorCode::NoSuchGroup).Comment("Group %1 not registered", groupId);
      }
   }
   if (!err && Fires(ClientConnectionOptions::errorsClientInitError)) {
      err = TavError::New().Comment("STRESS: Failing ProcessSessionInit");
   }
   const char* security = "Plaintext";
   if (!err) {
      err = ConnectionAdmission::CheckStream(groupId, c.IsSecure(), loggedIn, presented, security);
   }
   uint64_t sessionId = 0;
   uint64_t sessionToken = 0;
   std::vector<TavWireInitSessionDisk> disks;
   if (!err) {
      err = handler->Connect(presented, sessionId, sessionToken, disks);
      err.Comment("Failed to activate (groupID=%1, sessionID=%2)", groupId, presented);
   }
   if (err) {
      c.SendResponse(req.Header(), err, nullptr, 0, true);
      return;
   }
   // Bound before the response goes out, because the client may send its next command as soon as
   // it has the reply.
   admission.BindSession(handler, sessionId, sessionToken, groupId);
   // The reply is one fixed head followed directly by the disk records: with three disks, the head
   // plus three records.
   std::vector<uint8_t> body(sizeof(TavWireInitSessionResponse) + disks.size() * sizeof(TavWireInitSessionDisk));
   TavWireInitSessionResponse head{};
   head.diskCount = disks.size();
   std::memcpy(body.data(), &head, sizeof(head));
   // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
   if (!disks.empty()) {
      std::memcpy(body.data() + sizeof(head), disks.data(), disks.size() * sizeof(TavWireInitSessionDisk));
   }
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                        "ClientConnection (%1) set up session %2 for group %3 (%4 bytes, %5)", c.ClientName(),
                        sessionId, groupId, body.size(), security);
   StatsEvent connected;
   connected.Add("eventID", std::string("clientConnect"));
   connected.Add("groupID", groupId);
   connected.Add("clientAddress", c.ClientName());
   connected.Add("serverAddress", c.LocalName());
   StatsEvents::Post(connected);
   // A fixed amount is counted for each set-up, whatever the size of the disk list.
   c.CountTrafficInto(handler->GetGroupState()->GetStats(), kSessionSetupBytes);
   // The reply carries the session id that Connect produced, not the one the client presented.
   c.SendResponse(req.Header(), TavError::NONE, body.data(), static_cast<uint32_t>(body.size()), false, sessionId);
}

void SessionCommands::FindServer(WireCommandContext& c, TavWireRequest& req)
{
   c.SendResponse(req.Header(), TavError::NewTav(TavErrorCode::BrokerRequestToServer));
}

void SessionCommands::RemoteTunnel(WireCommandContext& c, TavWireRequest& req)
{
   TavWireRemoteTunnelRequest rec;
   std::memcpy(&rec, req.CommandHeader(), sizeof(rec));
   // The first failing check decides the answer: a client without a login on a plaintext stream is
   // told LoginRequired. The socket is passed on only after every check has succeeded, so a
   // refusal leaves it where it was.
   TavError err = c.HandOver([&](WireServerStream& stream) -> TavError {
      const int fd = stream.TunnelSocket();
      if (!c.Admission().LoggedIn()) {
         return TavError::NewTav(TavErrorCode::LoginRequired).Comment("Remote tunnel request requires a login.");
      }
      if (fd < 0) {
         return TavError::New().Comment("Remote tunneling not supported on this connection.");
      }
      if (!stream.IsSecure()) {
         return TavError::New().Comment("Remote tunnel request requires secure connection.");
      }
      if (rec.destination != 0) {
         return TavError::NewTav(TavErrorCode::TunnelDestinationNotFound)
            .Comment("Invalid or unsupported tunnel destination.");
      }
      if (TavError cause = SendSocketToLocalAgent(fd)) {
         TavError unavailable = TavError::NewTav(TavErrorCode::TunnelDestinationUnavailable);
         unavailable.Comment("Setting up remote tunnel.");
         // The cause goes in as an argument, not as the format, so a percent sign in its text is
         // not read as a placeholder.
         unavailable.Comment("%1", cause.Summarize());
         return unavailable;
      }
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                           "ClientConnection (client=%1) tunneled to local tav-agent.", c.ClientName());
      return TavError::NONE;
   });
   c.SendResponse(req.Header(), err, nullptr, 0, true);
}

} // namespace TavServer
