// HostCreds and HostCredsContainer: how the server logs in to one host's
// management agent, and under which addresses it reaches the host.
//
// Credential kinds: 0 user name and password (refused at connection time),
// 1 certificate thumbprint (peer hosts: the host's certificate must match
// the pinned thumbprint), 2 local ticket (this host: a one-time password the
// agent writes to a file, fetched by AcquireLocalTicket).
//
// Secrets (the password, the local ticket) never reach a log line; the
// ticket's read buffer is wiped, and the caller wipes its copy after the
// login.
//
// Thread safety: a HostCreds is immutable once shared, except the local
// user name, which only the host agent connection's login writes under its
// connection lock. The container's lock guards its credentials and
// addresses; readers copy them out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "platform/kernix/Object.h"
#include "platform/orv/Agent.h"
#include "shared/RankRWLockableObjectImpl.h"

namespace TavServer {

// What a host object is created from, as far as logging in goes.
struct HostCredsSpec {
   std::string hostId;
   std::string nameOnCert;
   std::string addresses; // comma-separated
   std::string username;  // "-": password holds a certificate thumbprint
   std::string password;
   bool isLocalHost = false;
};

class HostCreds : public Kernix::ObjectImpl {
public:
   enum Kind : uint32_t { kUserPassword = 0, kThumbprint = 1, kLocalTicket = 2 };

   HostCreds(Kind kind, std::string nameOnCert, std::string username, std::string password, std::string thumbprint);

   // Fetches a one-time ticket for "zfruser" from the agent and reads it (at
   // most 512 bytes) from the file the agent names. On success sets ticket
   // and the local user to the user the ticket names and returns true;
   // otherwise logs and returns false (ticket untouched).
   bool AcquireLocalTicket(const Orv::SessionManager& sessionManager, std::string& ticket);

   Kind GetKind() const { return _kind; }
   const std::string& GetNameOnCert() const { return _nameOnCert; }
   const std::string& GetUsername() const { return _username; }
   const std::string& GetPassword() const { return _password; }
   const std::string& GetLocalUser() const { return _localUser; }
   const std::string& GetThumbprint() const { return _thumbprint; }

private:
   std::string _nameOnCert;
   Kind _kind;
   std::string _username;
   std::string _password;
   std::string _localUser;
   std::string _thumbprint;
};

class HostCredsContainer : public RankRWLockableObjectImpl {
public:
   using AddressSet = std::unordered_set<std::string>;

   explicit HostCredsContainer(const HostCredsSpec& spec);

   // Replaces the credentials and the addresses (link-local addresses of a
   // remote host are dropped). Logs every address kept.
   void Update(const HostCredsSpec& spec);
   Kernix::Ref<HostCreds> GetCreds();
   void GetAddresses(AddressSet& out);
   const std::string& GetHostId() const { return _hostId; }

protected:
   ~HostCredsContainer() override = default;

private:
   const std::string _hostId;
   Kernix::Ref<HostCreds> _creds;
   AddressSet _addresses;
};

} // namespace TavServer
