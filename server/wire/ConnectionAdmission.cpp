/*
 * Takes a connection's peer from handshake through login to a bound session, each step storing
 * under the connection's lock what the next one tests. The version word kept by AcceptHandshake
 * goes into the login check, and the group kept by Login is compared in BeginSession. CheckStream
 * is static and works only from its arguments and the process-wide secure-session rule, so its
 * caller passes in the login state that BeginSession reported. BindSession comes last and
 * overwrites group and login state, which is how a plaintext connection becomes logged in.
 */
#include "server/wire/ConnectionAdmission.h"

#include "platform/kernix/Logger.h"
#include "server/wire/WireLogin.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::MiscLog(); }

// Guards the rule shared by all connections of the process; it is separate from each connection's
// own _lock.
std::mutex gSecureRuleLock;
ConnectionAdmission::SecureSessionsRule gSecureRule;

bool SecureSessionsRequired(const std::string& groupId)
{
   std::lock_guard<std::mutex> g(gSecureRuleLock);
   // An unset rule gives false without a call. The rule runs with the lock held, so it must not
   // call SetSecureSessionsRule, which would lock the same mutex again.
   return gSecureRule && gSecureRule(groupId);
}

} // namespace

void ConnectionAdmission::SetSecureSessionsRule(SecureSessionsRule rule)
{
   std::lock_guard<std::mutex> g(gSecureRuleLock);
   gSecureRule = std::move(rule);
}

uint32_t ConnectionAdmission::AcceptHandshake(const TavWireHandshakeRequest& req, const std::string& client)
{
   uint32_t result = static_cast<uint32_t>(TavWireProtocolResult::Success);
   // The three checks are independent, so a later mismatch replaces an earlier one: a request with
   // both a wrong magic and an unaccepted minor version is answered MinorVersionMismatch.
   if (req.magic != TavWire::kProtocolMagic) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MagicMismatch);
   }
   if (req.majorVersion != TavWire::kMajorVersion) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MajorVersionMismatch);
   }
   if (!TavWire::MinorAccepted(TavWire::MinorOf(req.versionWord))) {
      result = static_cast<uint32_t>(TavWireProtocolResult::MinorVersionMismatch);
   }
   if (result == static_cast<uint32_t>(TavWireProtocolResult::Success) && req.versionWord != TavWire::kVersionWord) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                           "ClientConnection (client=%1) allowing client with different minor version: Client %2:%3 "
                           "vs Server %4:%5",
                           client, TavWire::MinorOf(req.versionWord), TavWire::SubVersionOf(req.versionWord),
                           TavWire::kMinorVersion, TavWire::kSubVersion);
   }
   std::lock_guard<std::mutex> g(_lock);
   // Stored for a refused handshake too; the refusal itself lies only in the returned result.
   _versionWord = req.versionWord;
   _previousDelta = TavWire::PreviousDeltaTrusted(req.versionWord);
   return result;
}

TavError ConnectionAdmission::Login(const TavWireLoginRequest& rec, const uint8_t* token, const std::string& client,
                                    bool& hidden)
{
   hidden = false;
   std::lock_guard<std::mutex> g(_lock);
   if (_loggedIn) {
      return TavError::NewTav(TavErrorCode::AlreadyLoggedInWire);
   }
   std::string groupId;
   TavError err = WireLogin::Verify(rec, token, _versionWord, client, groupId, hidden);
   // A failed login changes nothing, so the handshake's version word stays in force for another
   // attempt.
   if (err) {
      return err;
   }
   _versionWord = rec.versionWord;
   _previousDelta = TavWire::PreviousDeltaTrusted(_versionWord);
   _groupId = groupId;
   _loggedIn = true;
   Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO, "ClientConnection (client=%1) logged in.", client);
   return TavError::NONE;
}

TavError ConnectionAdmission::BeginSession(bool crcOn, const std::string& groupId, bool& loggedIn)
{
   std::lock_guard<std::mutex> g(_lock);
   // Set ahead of the refusals because ForResponse reads this flag: the answer to a refused
   // INIT_SESSION is stamped by the new setting too.
   _crcOn = crcOn;
   loggedIn = _loggedIn;
   if (_bound.session) {
      return TavError::New().Comment("A session is already set up on this connection");
   }
   if (_loggedIn && _groupId != groupId) {
      return TavError::New().Comment("Logged in with group '%1' but trying to start a session with group '%2'",
                                     _groupId, groupId);
   }
   return TavError::NONE;
}

TavError ConnectionAdmission::CheckStream(const std::string& groupId, bool secureStream, bool loggedIn,
                                          uint64_t sessionId, const char*& security)
{
   // Refusals leave this text as it is, even on a TLS stream; only the final return replaces it.
   security = "Plaintext";
   const bool secureRequired = SecureSessionsRequired(groupId);
   if (!secureStream) {
      if (secureRequired) {
         return TavError::NewTav(TavErrorCode::LoginDenied)
            .Comment("Secure connection required (groupID=%1 sessionID=%2)", groupId, sessionId);
      }
      return TavError::NONE;
   }
   if (!secureRequired) {
      return TavError::NewTav(TavErrorCode::LoginRequired)
         .Comment("Plaintext connection required (groupID=%1 sessionID=%2)", groupId, sessionId);
   }
   if (!loggedIn) {
      return TavError::NewTav(TavErrorCode::LoginDenied)
         .Comment("Failed to activate (groupID=%1, sessionID=%2)", groupId, sessionId)
         .Comment("A successful login is required to start a session");
   }
   security = "Wire Login";
   return TavError::NONE;
}

void ConnectionAdmission::BindSession(const Kernix::Ref<GroupClientHandler>& session, uint64_t sessionId,
                                      uint64_t token, const std::string& groupId)
{
   // Built before the lock is taken, so IoMemoryControl::GetInstance does not run under _lock and
   // the lock stays a leaf here.
   Binding bound{session, sessionId, token, IoMemoryControl::GetInstance()};
   std::lock_guard<std::mutex> g(_lock);
   _bound = std::move(bound);
   _groupId = groupId;
   _loggedIn = true;
}

} // namespace TavServer
