/*
 * Checks signed broker tokens (JWT) and extracts the group a token grants access to. SetBrokers
 * and RemoveBrokers maintain a table from broker ID to PEM RSA public key, under a read-write
 * lock. VerifyToken decodes a token once without a key to learn its issuer, looks up that broker's
 * key and decodes again with it, then checks times, audience and group. The group check calls a
 * function installed through SetGroupLookup; until one is set, no token passes. Key and function
 * are copied out, so neither lock is held while a token is checked.
 */
#include "server/core/BrokerTokenManager.h"

#include <jwt.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "server/core/TavSSL.h"

namespace TavServer {

namespace {
std::atomic<BrokerTokenManager*> g_instance{nullptr};
std::mutex g_lookupLock;
BrokerTokenManager::GroupLookup g_lookup;

// Bit values that match the name positions in StatusText: 4 is bit 2, EXPIRED, and 8 is bit 3,
// TOO_NEW.
constexpr unsigned kExpired = 4;
constexpr unsigned kTooNew = 8;

// Frees the decoded token on every return path of VerifyToken. It must not be copied, since both
// copies would free the same token.
struct JwtHolder {
   jwt_t* jwt = nullptr;
   ~JwtHolder()
   {
      if (jwt)
         jwt_free(jwt);
   }
};

// A grant given as a string; "" when absent or not a string.
std::string Grant(jwt_t* jwt, const char* name)
{
   const char* v = jwt_get_grant(jwt, name);
   return v ? v : "";
}

// An integer time claim; false when absent.
bool TimeGrant(jwt_t* jwt, const char* name, long& out)
{
   // The returned number alone cannot tell an absent claim from a present one, so errno decides.
   // It is cleared first because an earlier call may have left a value in it.
   errno = 0;
   out = jwt_get_grant_int(jwt, name);
   return errno == 0;
}
} // namespace

// The reference is taken before the pointer is published. If an instance already exists, the
// exchange fails, the new object is released and the first one stays in place.
void BrokerTokenManager::Create()
{
   auto* m = new BrokerTokenManager();
   m->IncRef();
   BrokerTokenManager* expected = nullptr;
   if (!g_instance.compare_exchange_strong(expected, m))
      m->DecRef();
}

// Null until Create has run; no reference is added for the caller.
BrokerTokenManager* BrokerTokenManager::GetInstance() { return g_instance.load(); }

void BrokerTokenManager::SetGroupLookup(GroupLookup lookup)
{
   std::lock_guard<std::mutex> g(g_lookupLock);
   g_lookup = std::move(lookup);
}

BrokerTokenManager::BrokerTokenManager()
   : _lock(new RankRWLockableObjectImpl(LockRank::LEAF))
{}

TavError BrokerTokenManager::SetBrokers(const BrokerTable& brokers, bool replace)
{
   // All keys are parsed before the table is touched, so one bad key rejects the whole call and
   // leaves the old table as it was. Parsing also happens outside the lock.
   for (const auto& [id, key] : brokers) {
      if (TavError err = TavSSL::ParsePemRsaPublicKey(key)) {
         err.Comment("Broker '%1' has an invalid public key", id);
         return err;
      }
   }
   Kernix::System::ScopedWriteLock<RankRWLockableObjectImpl> g(*_lock);
   BrokerTable next = brokers;
   // With A:k1 and B:k2 stored and B:k3 and C:k4 given, merging yields A:k1, B:k3 and C:k4, while
   // replacing yields only B:k3 and C:k4.
   if (!replace) {
      for (const auto& entry : _brokers)
         next.emplace(entry); // the new table's entries win
   }
   _brokers.swap(next);
   return TavError::NONE;
}

// Unknown IDs are skipped silently, and the result is NONE in every case.
TavError BrokerTokenManager::RemoveBrokers(const std::vector<std::string>& ids)
{
   Kernix::System::ScopedWriteLock<RankRWLockableObjectImpl> g(*_lock);
   for (const auto& id : ids)
      _brokers.erase(id);
   return TavError::NONE;
}

// f runs under the read lock, so it must not call SetBrokers or RemoveBrokers. Returning false
// ends the walk.
void BrokerTokenManager::ForEachBroker(const std::function<bool(const std::string&, const std::string&)>& f)
{
   Kernix::System::ScopedReadLock<RankRWLockableObjectImpl> g(*_lock);
   for (const auto& [id, key] : _brokers) {
      if (!f(id, key))
         break;
   }
}

bool BrokerTokenManager::LookupBroker(const std::string& id, std::string& key)
{
   Kernix::System::ScopedReadLock<RankRWLockableObjectImpl> g(*_lock);
   auto it = _brokers.find(id);
   if (it == _brokers.end())
      return false;
   key = it->second;
   return true;
}

// Joins the names of the set bits, lowest first: 12 gives "EXPIRED|TOO_NEW". Bits above the ninth
// are ignored.
std::string BrokerTokenManager::StatusText(unsigned status)
{
   static const char* const kNames[] = {"ERROR",        "ALG_MISMATCH",  "EXPIRED",
                                        "TOO_NEW",      "ISS_MISMATCH",  "SUB_MISMATCH",
                                        "AUD_MISMATCH", "GRANT_MISSING", "GRANT_MISMATCH"};
   if (status == 0)
      return "Valid";
   std::string out;
   for (unsigned i = 0; i < 9; ++i) {
      if ((status & (1u << i)) == 0)
         continue;
      if (!out.empty())
         out += '|';
      out += kNames[i];
   }
   return out;
}

// length includes the terminating null. groupId is written only on success.
TavError BrokerTokenManager::VerifyToken(const char* token, size_t length, char groupId[64])
{
   // jwt_decode takes no length and reads up to the null, so a missing terminator would let it run
   // past the buffer.
   if (length == 0 || token[length - 1] != '\0') {
      TavError err = TavError::New();
      err.Comment("Token is not null terminated.");
      return err;
   }
   JwtHolder unverified;
   int rc = jwt_decode(&unverified.jwt, token, nullptr, 0);
   if (rc != 0) {
      TavError err = TavError::NewErrno(rc);
      err.Comment("Failed decoding token.");
      return err;
   }
   std::string id = Grant(unverified.jwt, "jti");
   if (id.empty()) {
      TavError err = TavError::New();
      err.Comment("Token does not have an ID.");
      return err;
   }
   // Decoded without a key, this libjwt reports the algorithm as none; the
   // header still names the one the token was signed with.
   const char* algName = jwt_get_header(unverified.jwt, "alg");
   jwt_alg_t alg = algName ? jwt_str_alg(algName) : JWT_ALG_NONE;
   // The table holds RSA public keys. With an HMAC algorithm the library would use the same key
   // text as a shared secret, so such tokens must be turned away before the keyed decode.
   if (alg != JWT_ALG_RS256 && alg != JWT_ALG_RS384 && alg != JWT_ALG_RS512) {
      TavError err = TavError::New();
      err.Comment("Unverified token with ID '%1' usesunsupported signature type '%2' (%3)", id, algName ? algName : "",
                  static_cast<int>(alg));
      return err;
   }
   std::string broker = Grant(unverified.jwt, "iss");
   if (broker.empty()) {
      TavError err = TavError::New();
      err.Comment("Unverified token with ID '%1' is invalid: Broker ID is missing.", id);
      return err;
   }
   std::string key;
   if (!LookupBroker(broker, key)) {
      TavError err = TavError::NewTav(TavErrorCode::UnknownBroker);
      err.Comment("Unverified token with ID '%1' from broker '%2'which is not configured on this server.", id, broker);
      return err;
   }
   // This libjwt checks a signature only while decoding: decode again with
   // the broker's key.
   JwtHolder verified;
   rc = jwt_decode(&verified.jwt, token, reinterpret_cast<const unsigned char*>(key.data()),
                   static_cast<int>(key.size()));
   // The algorithm must equal the one checked above. A decode that succeeds with a different
   // algorithm has no error number of its own and is reported as EINVAL.
   if (rc != 0 || jwt_get_alg(verified.jwt) != alg) {
      TavError err = TavError::NewErrno(rc != 0 ? rc : EINVAL);
      err.Comment("Unverified token with ID '%1'had invalid signature.", id);
      return err;
   }
   // The claim checks newer libjwt validators make: expiry and not-before,
   // against the current UTC time in whole seconds, without leeway.
   long now = static_cast<long>(std::time(nullptr));
   // With now at 1000, an exp of 1000 is already expired, an nbf of 1000 is accepted and an nbf of
   // 1001 is too new. An absent claim sets no bit.
   unsigned status = 0;
   long exp = 0, nbf = 0;
   if (TimeGrant(verified.jwt, "exp", exp) && now >= exp)
      status |= kExpired;
   if (TimeGrant(verified.jwt, "nbf", nbf) && now < nbf)
      status |= kTooNew;
   if (status != 0) {
      // A single time failure is reported as clock skew. Both together, status 12, cannot come
      // from a skewed clock alone and become EINVAL.
      TavError err = (status == kExpired || status == kTooNew) ? TavError::NewTav(TavErrorCode::ClockSkew)
                                                               : TavError::NewErrno(EINVAL);
      err.Comment("Unverified token with ID '%1'is not valid: %2 (%3)", id, StatusText(status), status);
      return err;
   }
   std::string audience = Grant(verified.jwt, "aud");
   if (audience.empty()) {
      TavError err = TavError::NewErrno(0);
      err.Comment("Token with ID '%1' is not valid: Missing audience.", id);
      return err;
   }
   if (TavError err = TavSSL::CompareHostCertificate(audience)) {
      // Whatever the comparison failed with, callers see CertificateMismatch.
      err.SetCode(TavErrorCode::CertificateMismatch);
      err.Comment("Token with ID '%1' is not valid. Audience certificate is invalid or does not match this host's "
                  "certificate.",
                  id);
      return err;
   }
   // Read directly rather than through Grant, so that a missing subject and an empty one get
   // different messages.
   const char* sub = jwt_get_grant(verified.jwt, "sub");
   if (!sub) {
      TavError err = TavError::NewErrno(0);
      err.Comment("Token with ID '%1' is not valid: Missing subject.", id);
      return err;
   }
   std::string subject = sub;
   // 63 characters plus the terminating null fill the 64 bytes of groupId.
   if (subject.empty() || subject.size() > 63) {
      TavError err = TavError::NewErrno(0);
      err.Comment("Token with ID '%1' is not valid: Invalid group ID '%2'", id, subject);
      return err;
   }
   GroupLookup lookup;
   {
      std::lock_guard<std::mutex> g(g_lookupLock);
      // Copied so that the function runs without g_lookupLock and may take its time or replace
      // itself. The check for an empty function below avoids the exception that calling it would
      // throw.
      lookup = g_lookup;
   }
   if (!lookup || !lookup(subject)) {
      TavError err = TavError::NewTav(TavErrorCode::GroupRemoved);
      err.Comment("Token with ID '%1' has request for group '%2' which is not configured on this server.", id, subject);
      return err;
   }
   // Clearing all 64 bytes supplies the terminator and leaves nothing of the buffer's earlier
   // content behind the name.
   std::memset(groupId, 0, 64);
   std::memcpy(groupId, subject.data(), subject.size());
   return TavError::NONE;
}

} // namespace TavServer
