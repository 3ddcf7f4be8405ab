// The host's verifier of management login tokens.
//
// A management service logs in with a JSON Web Token signed with a secret it
// shares with the host. The verifier loads that secret itself, from the key
// file the host names (SetSharedSecretFile); the caller never sees it. A
// token is accepted only when all of this holds:
//  - it is a compact JWS whose header names the algorithm "HS256"; every
//    other algorithm, "none" included, is refused whatever the signature;
//  - its HMAC-SHA-256 signature verifies with the shared secret;
//  - it carries "exp" (seconds since the epoch, a number) and that time is
//    still ahead; a token without "exp" counts as expired, so no token is
//    good for ever;
//  - its "nbf" (not before) and "iat" (issued at), when it carries them,
//    are numbers no more than 60 s (the clocks' allowed skew) ahead of this
//    host's clock; a token that fails this is not yet valid.
// The claims read are "sub" (the user name), "client_id" (the service the
// token was issued to) and "entitlements" (an array of texts; absent means
// none).
//
// The key file holds the secret as its bytes, trailing line ends and spaces
// dropped; a secret shorter than 32 bytes (the hash's size) is not loaded.
// The file is read afresh by every verifier, so a new key takes effect at
// the next login.
//
// Construction does all the work and never throws; the results are then
// constant. The token text is never logged or kept beyond construction.
//
// Thread safety: SetSharedSecretFile may race with verifiers (each reads the
// path once); a verifier object is used by one thread.
#pragma once

#include <string>
#include <vector>

namespace Kex::Authn {

// The key file of the shared secret.
void SetSharedSecretFile(const std::string& path);
std::string GetSharedSecretFile();

class TokenVerifier {
public:
   // audience and flag are accepted for the callers' sake and not used;
   // opId and caller name the request in the verifier's own diagnostics.
   TokenVerifier(const std::string& token, const std::string& audience, const std::string& opId, bool flag,
                 const std::string& caller);
   TokenVerifier(const TokenVerifier&) = delete;
   TokenVerifier& operator=(const TokenVerifier&) = delete;

   bool IsSecretLoaded() const { return _secretLoaded; }
   // True only when the algorithm is HS256 and the signature checked out.
   bool IsSignatureVerified() const { return _verified; }
   // Meaningful only for a verified token.
   bool IsExpired() const { return _expired; }
   // Meaningful only for a verified token: "nbf" or "iat" lies ahead (or
   // is not a number).
   bool IsNotYetValid() const { return _notYetValid; }
   const std::string& GetUserName() const { return _user; }
   // Empty when the token names no service.
   const std::string& GetServiceId() const { return _serviceId; }
   const std::vector<std::string>& GetEntitlements() const { return _entitlements; }

private:
   bool _secretLoaded = false;
   bool _verified = false;
   bool _expired = true;
   bool _notYetValid = false;
   std::string _user;
   std::string _serviceId;
   std::vector<std::string> _entitlements;
};

} // namespace Kex::Authn
