// Verification of the broker tokens with which replication clients log in.
//
// A broker (the management service that pairs sites) signs a JWT for one
// group on one host: "iss" names the broker, "aud" holds the PEM certificate
// of the host the token is for, "sub" the group id, "jti" the token id.
// Only RSA signatures (RS256, RS384, RS512) are accepted: an HMAC token
// would let anyone who knows a broker's public key sign with it.
//
// The table of brokers maps a broker id to the PEM text of its RSA public
// key.
//
// Thread safety: every operation may be called from any thread; table
// changes take the write lock, lookups and verification the read lock only
// while they copy a key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/RankRWLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

class BrokerTokenManager : public Kernix::ObjectImpl {
public:
   using BrokerTable = std::unordered_map<std::string, std::string>;
   // True when the group is loaded on this server (its state has its group
   // objects attached).
   using GroupLookup = std::function<bool(const std::string& groupId)>;

   // Installs the process-wide manager; a second one is dropped.
   static void Create();
   static BrokerTokenManager* GetInstance();
   // Installed by the wire-protocol server (server/wire/WireConnectionFactory.cpp)
   // with the groups it serves; without it no group is loaded.
   static void SetGroupLookup(GroupLookup lookup);

   BrokerTokenManager();
   BrokerTokenManager(const BrokerTokenManager&) = delete;
   BrokerTokenManager& operator=(const BrokerTokenManager&) = delete;

   // Keys that are not PEM RSA public keys are refused (the error names the
   // broker) and the table is left unchanged. With replace false, brokers
   // missing from the new table are kept.
   TavError SetBrokers(const BrokerTable& brokers, bool replace);
   TavError RemoveBrokers(const std::vector<std::string>& ids);
   // Calls f for each entry until it returns false.
   void ForEachBroker(const std::function<bool(const std::string&, const std::string&)>& f);
   bool LookupBroker(const std::string& id, std::string& key);

   // token: the token text with its terminating zero; length counts it.
   // On success writes the group id ("sub", zero-padded) to groupId.
   // Errors: 141 unknown broker, 140 clocks out of sync (expired or not yet
   // valid), 142 audience is not this host's certificate, 53 group not
   // loaded; errno-class errors otherwise.
   TavError VerifyToken(const char* token, size_t length, char groupId[64]);

   // The names of the set validation status bits, "|"-joined ("Valid" for 0).
   static std::string StatusText(unsigned status);

private:
   // Ranked last: nothing is taken under it, and management calls reach it
   // holding their own objects' locks.
   const Kernix::Ref<RankRWLockableObjectImpl> _lock;
   BrokerTable _brokers;
};

} // namespace TavServer
