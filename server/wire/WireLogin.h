// WireLogin: the check of a LOGIN request.
//
// A client that must log in sends a broker-signed JSON Web Token and the
// version of the protocol it tunnels. The check takes the security type,
// the token (verified by the process's BrokerTokenManager, which yields the
// group the token grants) and the version, in that order. A failure tells
// the unauthenticated client the kind of failure only: the verifier's detail
// is logged here and the error returned carries its code alone.
//
// Stateless: safe on any thread. The caller keeps the connection's state
// (ConnectionAdmission).
#pragma once

#include <cstdint>
#include <string>

#include "shared/TavError.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

class WireLogin {
public:
   // Checks rec and the token that follows it. On success groupId is the
   // group the token grants (also put into the log context). versionWord:
   // the connection's version word before the login, for the log line of a
   // login with another one. hidden: the failure was logged in full and the
   // error returned carries its code only. client names the peer.
   // REQUIRES: token holds rec.tokenLength bytes.
   static TavError Verify(const TavWireLoginRequest& rec, const uint8_t* token, uint32_t versionWord,
                          const std::string& client, std::string& groupId, bool& hidden);
};

} // namespace TavServer
