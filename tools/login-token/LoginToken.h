// LoginToken: makes the signed tokens with which a management service logs
// in to tavd (loginByJWT), the way the host's token service would: a JWT
// signed with HMAC-SHA-256 and the secret of the server's key file
// (option loginTokenKeyFile), carrying the service ("client_id"), the user
// ("sub"), the expiry ("exp", seconds since the epoch) and the entitlements
// ("entitlements", an array of texts; the server asks for "VAULT_ACCESS").
//
// The tool tavd-login-token prints such a token; the tests use the same code
// to make good and bad tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TavTools::LoginToken {

struct Spec {
   std::string serviceId;
   std::string user;      // "sub"; the service id when empty
   int64_t expiresAt = 0; // "exp"; none when 0
   std::vector<std::string> entitlements{"VAULT_ACCESS"};
   std::string algorithm = "HS256"; // "HS256", "HS384", "HS512" or "none"
   // Further claims as a JSON object ("{\"nbf\":1700000000}"); none when empty.
   std::string extraClaims;
};

// The key file's secret as the server reads it (trailing line ends and
// spaces dropped). Returns "" on success, otherwise what failed.
std::string ReadKeyFile(const std::string& path, std::string& secret);
// Writes a new random secret (64 hexadecimal characters and a line end),
// readable by its owner only. Fails when the file exists.
std::string MakeKeyFile(const std::string& path);

// Returns "" on success with the compact token in out, otherwise what failed.
std::string Sign(const Spec& spec, const std::string& secret, std::string& out);

} // namespace TavTools::LoginToken
