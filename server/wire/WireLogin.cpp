/*
 * Decides whether a LOGIN request is admitted and which group it may use. Verify checks the
 * security type, then has the broker token verified, then compares protocol versions, and returns
 * at the first failure. Type and token failures are logged in full and answered with the error
 * code alone, with hidden set. Version failures come after the token has proved good, so they
 * return their details and leave hidden false.
 */
#include "server/wire/WireLogin.h"

#include "platform/kernix/Logger.h"
#include "server/core/BrokerTokenManager.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

Kernix::Service::Logger* Log() { return TavLogger::MiscLog(); }

} // namespace

TavError WireLogin::Verify(const TavWireLoginRequest& rec, const uint8_t* token, uint32_t versionWord,
                           const std::string& client, std::string& groupId, bool& hidden)
{
   hidden = false;
   if (rec.securityType != TAV_WIRE_SECURITY_JWT) {
      TavError full = TavError::NewTav(TavErrorCode::LoginTypeNotSupported);
      full.Comment("Unsupported security type %1 (%2)", rec.securityType, TavWireSecurityTypeName(rec.securityType));
      full.Comment("Hiding full error from unauthenticated client.");
      full.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      hidden = true;
      return TavError::NewTav(TavErrorCode::LoginTypeNotSupported);
   }
   // Without a manager the login ends in LoginDenied, the same answer a token with a bad signature
   // gets.
   BrokerTokenManager* verifier = BrokerTokenManager::GetInstance();
   char granted[TavWire::kIdSize] = {};
   TavError full = verifier != nullptr
                      ? verifier->VerifyToken(reinterpret_cast<const char*>(token), rec.tokenLength, granted)
                      : TavError::NewTav(TavErrorCode::LoginDenied).Comment("No broker tokens are accepted here");
   if (full) {
      full.Comment("ClientConnection (client=%1) failed login attempt", client);
      full.Comment("Hiding full error from unauthenticated client.");
      full.PrintMessages(Log(), Kernix::Service::Logger::LEVEL_WARNING);
      hidden = true;
      TavErrorCode::ErrNum code;
      // Four codes reach the client as they are, and the others become LoginDenied: GroupRemoved
      // stays GroupRemoved, while a failure that carries no such code is shown as a plain denial.
      TavErrorCode::ErrNum shown = TavErrorCode::LoginDenied;
      if (full.GetTavCode(code) && (code == TavErrorCode::GroupRemoved || code == TavErrorCode::ClockSkew ||
                                    code == TavErrorCode::UnknownBroker || code == TavErrorCode::CertificateMismatch)) {
         shown = code;
      }
      return TavError::NewTav(shown);
   }
   // Set before the version checks, so groupId and the log context name the group even when the
   // version is then refused.
   groupId = TavWire::FieldText(granted, sizeof(granted));
   Kernix::Service::SetLogContext("groupID", groupId);
   if (rec.majorVersion != TavWire::kMajorVersion) {
      return TavError::NewTav(TavErrorCode::UnsupportedMajorVersion)
         .Comment("Login requested unsupported major tunneled protocol version.Client %1 vs Server %2",
                  rec.majorVersion, TavWire::kMajorVersion);
   }
   const uint32_t minor = TavWire::MinorOf(rec.versionWord);
   if (!TavWire::MinorAccepted(minor)) {
      return TavError::NewTav(TavErrorCode::UnsupportedMinorVersion)
         .Comment("ClientConnection (client=%1) Login requested unsupported minor tunneled protocol version.Client "
                  "%2:%3 vs Server %4:%5",
                  client, minor, TavWire::SubVersionOf(rec.versionWord), TavWire::kMinorVersion, TavWire::kSubVersion);
   }
   // Logged only when the login's version differs from both the connection's earlier word and the
   // server's own.
   if (rec.versionWord != versionWord && rec.versionWord != TavWire::kVersionWord) {
      Kernix::Service::Log(Log(), Kernix::Service::Logger::LEVEL_INFO,
                           "ClientConnection (client=%1) allowing login with different minor version: Client %2:%3 "
                           "vs Server %4:%5",
                           client, minor, TavWire::SubVersionOf(rec.versionWord), TavWire::kMinorVersion,
                           TavWire::kSubVersion);
   }
   return TavError::NONE;
}

} // namespace TavServer
