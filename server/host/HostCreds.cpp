#include "server/host/HostCreds.h"

#include <openssl/crypto.h>

#include "platform/kernix/File.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "shared/TavWireTCPEndpoint.h"

namespace TavServer {

using Kernix::Service::Logger;

namespace {

constexpr const char* kLocalTicketUser = "zfruser";
constexpr size_t kTicketMax = 512;

// Zeroes the ticket buffer on every way out.
struct CleansedBuffer {
   char data[kTicketMax];
   ~CleansedBuffer() { OPENSSL_cleanse(data, sizeof(data)); }
};

} // namespace

HostCreds::HostCreds(Kind kind, std::string nameOnCert, std::string username, std::string password,
                     std::string thumbprint)
   : _nameOnCert(std::move(nameOnCert)),
     _kind(kind),
     _username(std::move(username)),
     _password(std::move(password)),
     _localUser(kind == kLocalTicket ? kLocalTicketUser : ""),
     _thumbprint(std::move(thumbprint))
{}

bool HostCreds::AcquireLocalTicket(const Orv::SessionManager& sessionManager, std::string& ticket)
{
   CleansedBuffer buf;
   try {
      Orv::LocalTicket t = sessionManager.AcquireLocalTicket(kLocalTicketUser);
      Kernix::Ref<Kernix::System::File> file(new Kernix::System::File(t.passwordFilePath));
      file->Open(Kernix::System::File::OPEN_READ);
      size_t n = file->Read(buf.data, sizeof(buf.data));
      if (n == 0) {
         Kernix::Service::Log(TavLogger::HostCredsLog(), Logger::LEVEL_ERROR, "Empty ticket file: '%1'",
                              t.passwordFilePath);
         file->Close();
         return false;
      }
      ticket.assign(buf.data, n);
      _localUser = t.userName;
      file->Close();
      return true;
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Log(TavLogger::HostCredsLog(), Logger::LEVEL_ERROR,
                           "Failed to get a local ticket with user: '%1', exception: '%2'", _localUser, e.GetMessage());
      return false;
   }
}

HostCredsContainer::HostCredsContainer(const HostCredsSpec& spec)
   : _hostId(spec.hostId)
{
   Update(spec);
}

void HostCredsContainer::Update(const HostCredsSpec& spec)
{
   Kernix::Ref<HostCreds> creds;
   if (spec.isLocalHost) {
      creds = new HostCreds(HostCreds::kLocalTicket, "", "", "", "");
   } else if (spec.username == "-") {
      if (spec.password.empty()) {
         // Refused when a connection is attempted: an empty pin would leave
         // the peer's certificate unchecked.
         Kernix::Service::Log(TavLogger::HostCredsLog(), Logger::LEVEL_WARNING, "Empty thumbprint for host %1",
                              _hostId);
      }
      creds = new HostCreds(HostCreds::kThumbprint, spec.nameOnCert, "", "", spec.password);
   } else {
      if (spec.username.empty()) {
         Kernix::Service::Log(TavLogger::HostCredsLog(), Logger::LEVEL_WARNING, "No username for host %1", _hostId);
      }
      creds = new HostCreds(HostCreds::kUserPassword, spec.nameOnCert, spec.username, spec.password, "");
   }

   AddressSet addresses;
   addresses.max_load_factor(1.0);
   size_t start = 0;
   for (;;) {
      size_t comma = spec.addresses.find(',', start);
      addresses.insert(spec.addresses.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos)
         break;
      start = comma + 1;
   }
   KERNIX_ASSERT(!addresses.empty());
   for (auto it = addresses.begin(); it != addresses.end();) {
      if (!spec.isLocalHost && IsLinkLocalAddress(*it)) {
         Kernix::Service::Log(TavLogger::HostCredsLog(), Logger::LEVEL_INFO, "Ignoring link-local address for %1: %2",
                              _hostId, "\"" + *it + "\"");
         it = addresses.erase(it);
      } else {
         Kernix::Service::Log(TavLogger::HostCredsLog(), Logger::LEVEL_INFO, "Address for %1: %2", _hostId,
                              "\"" + *it + "\"");
         ++it;
      }
   }

   Kernix::System::ScopedWriteLock g(*this);
   _creds = creds;
   _addresses = std::move(addresses);
}

Kernix::Ref<HostCreds> HostCredsContainer::GetCreds()
{
   Kernix::System::ScopedReadLock g(*this);
   return _creds;
}

void HostCredsContainer::GetAddresses(AddressSet& out)
{
   Kernix::System::ScopedReadLock g(*this);
   out = _addresses;
}

} // namespace TavServer
