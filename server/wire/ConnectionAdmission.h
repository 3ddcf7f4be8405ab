// ConnectionAdmission: what one wire connection's peer has been admitted to.
//
// A connection starts knowing nothing of its peer. The handshake gives the
// client's version word; a LOGIN (checked by WireLogin) replaces it and binds
// the connection to the group the broker token grants; INIT_SESSION sets the
// CRC flag, decides whether the stream may open a session of the group, and
// binds the connection to the group's session handler. The read path and the
// handlers ask here about the peer.
//
// Admission rules: a plaintext stream opens a session only of a group that
// takes plaintext sessions, and is thereby logged in; a TLS stream only of a
// group that requires secure sessions, after a login for that group. The
// group objects install which groups require them (SetSecureSessionsRule).
//
// Threads: every method may be called from any thread. One lock guards the
// state; it is a leaf, except that a LOGIN holds it while the broker-token
// verifier runs, so that two logins of one connection never both succeed.
// Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/kernix/Object.h"
#include "server/core/IoMemoryControl.h"
#include "server/wire/GroupClientHandler.h"
#include "server/wire/TavWireRequest.h"
#include "shared/TavError.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

class ConnectionAdmission {
public:
   // Whether a group's sessions need a TLS stream and a broker login.
   // Without a rule every group takes plaintext sessions without login.
   using SecureSessionsRule = std::function<bool(const std::string& groupId)>;
   static void SetSecureSessionsRule(SecureSessionsRule rule);

   ConnectionAdmission() = default;
   ConnectionAdmission(const ConnectionAdmission&) = delete;
   ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

   // The handshake: keeps the client's version word and returns the result
   // to answer (0, else the code of the last check that failed: magic,
   // major, minor). client names the peer in the log.
   uint32_t AcceptHandshake(const TavWireHandshakeRequest& request, const std::string& client);

   // LOGIN: refused when already logged in, else checked by WireLogin; on
   // success the connection is logged in for the group the token grants
   // and takes the login's version word. hidden: the failure was logged in
   // full and the error returned carries its code only.
   TavError Login(const TavWireLoginRequest& rec, const uint8_t* token, const std::string& client, bool& hidden);

   // INIT_SESSION, first: sets the CRC flag (whatever follows), then refuses
   // a second session and a group other than the one logged in for.
   // loggedIn: whether a login came before.
   TavError BeginSession(bool crcOn, const std::string& groupId, bool& loggedIn);
   // The admission rules above for a session of groupId (sessionId as the
   // client presents it, for the error text). security: the log's text for
   // how the session was admitted.
   static TavError CheckStream(const std::string& groupId, bool secureStream, bool loggedIn, uint64_t sessionId,
                               const char*& security);
   // Binds the connection to the group's session; from here payloads are
   // read into the process's IO memory.
   void BindSession(const Kernix::Ref<GroupClientHandler>& session, uint64_t sessionId, uint64_t token,
                    const std::string& groupId);

   TavWireRequest::PeerState Peer() const
   {
      return Locked([this] {
         return TavWireRequest::PeerState{
            .hasSession = _bound.session != nullptr,
            .loggedIn = _loggedIn,
            .crcOn = _crcOn,
            .digestExtension = TavWireFeatureAvailable(kTavWireFeatureDigestExtension, TavWire::MinorOf(_versionWord))};
      });
   }
   bool LoggedIn() const
   {
      return Locked([this] { return _loggedIn; });
   }
   uint32_t VersionWord() const
   {
      return Locked([this] { return _versionWord; });
   }
   // The group logged in for or of the session (empty before either).
   std::string GroupId() const
   {
      return Locked([this] { return _groupId; });
   }
   uint64_t SessionId() const
   {
      return Locked([this] { return _bound.sessionId; });
   }
   // Null before INIT_SESSION succeeded; never changes once set.
   Kernix::Ref<GroupClientHandler> Session() const
   {
      return Locked([this] { return _bound.session; });
   }
   // The token for a request: the session's when the header names the
   // connection's session id, 0 otherwise.
   uint64_t TokenFor(const TavWireHeader& header) const
   {
      return Locked([&] { return TokenForLocked(header); });
   }

   // What an update needs, taken at once.
   struct UpdateSession {
      Kernix::Ref<GroupClientHandler> session;
      uint64_t token = 0;
      bool previousDelta = false; // the client's previous-delta tags are taken
   };
   UpdateSession ForUpdate(const TavWireHeader& header) const
   {
      return Locked([&] { return UpdateSession{_bound.session, TokenForLocked(header), _previousDelta}; });
   }
   // What reading a payload needs: the IO memory (null before the session),
   // the session and the group.
   struct PayloadSession {
      Kernix::Ref<IoMemoryControl> memory;
      Kernix::Ref<GroupClientHandler> session;
      std::string groupId;
   };
   PayloadSession ForPayload() const
   {
      return Locked([this] { return PayloadSession{_bound.ioMemory, _bound.session, _groupId}; });
   }
   // What a response header carries: whether it gets a CRC, and the
   // session id.
   struct ResponseStamp {
      bool crcOn = true;
      uint64_t sessionId = 0;
   };
   ResponseStamp ForResponse() const
   {
      return Locked([this] { return ResponseStamp{_crcOn, _bound.sessionId}; });
   }
   // The session and its token, for giving the session back.
   struct BoundSession {
      Kernix::Ref<GroupClientHandler> session;
      uint64_t token = 0;
   };
   BoundSession ForDisconnect() const
   {
      return Locked([this] { return BoundSession{_bound.session, _bound.token}; });
   }

private:
   template <class Fn>
   std::invoke_result_t<Fn&> Locked(Fn fn) const
   {
      std::lock_guard<std::mutex> g(_lock);
      return fn();
   }

   uint64_t TokenForLocked(const TavWireHeader& header) const
   {
      return header.sessionId == _bound.sessionId ? _bound.token : 0;
   }

   mutable std::mutex _lock;
   uint32_t _versionWord = 0;
   bool _previousDelta = false;
   bool _loggedIn = false;
   bool _crcOn = true;
   std::string _groupId;
   // What INIT_SESSION bound; empty before.
   struct Binding {
      Kernix::Ref<GroupClientHandler> session;
      uint64_t sessionId = 0;
      uint64_t token = 0;
      Kernix::Ref<IoMemoryControl> ioMemory;
   };
   Binding _bound;
};

} // namespace TavServer
