/*
 * Chooses the endpoint for each connection of an activation and the security text that goes with
 * it. Until a broker's reply has been parsed, the endpoint and token of the activation spec are
 * used; afterwards the endpoints in the reply are handed out one by one. AllocateBrokerBuffer must
 * come first, then ParseBrokerBuffer, then NextConnection, because the found list points straight
 * into the reply buffer. The broker key and the key lookup are process-wide and guarded by
 * gKeyLock.
 */
#include "wireclient/TavActivateGroupStateContext.h"

#include <jwt.h>

#include <cstring>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

using Kernix::Service::Log;

namespace {

std::mutex gKeyLock;
// Callers hold gKeyLock while they use the reference. The object is never deleted, so threads
// still running at process exit find it intact.
TavShared::SecureBytes& BrokerKey()
{
   static TavShared::SecureBytes* key = new TavShared::SecureBytes();
   return *key;
}

TavWireProtocolClient_BrokerKeyLookup& KeyLookup()
{
   static auto* lookup = new TavWireProtocolClient_BrokerKeyLookup();
   return *lookup;
}

TavError Generic(const char* comment)
{
   TavError err = TavError::New();
   err.Comment(comment);
   return err;
}

std::string EndpointText(const TavWireBrokerEndpoint& rec)
{
   TavWireTCPEndpoint ep;
   ep.port = rec.port;
   ep.addressType = rec.addressType;
   std::memcpy(ep.address, rec.address, sizeof(ep.address));
   return TavWireTCPEndpointToString(ep);
}

} // namespace

extern "C" void TavWireProtocolClient_SetBrokerTokenKey(const char* key, size_t length)
{
   std::lock_guard<std::mutex> g(gKeyLock);
   TavShared::SecureBytes& k = BrokerKey();
   // The bytes are copied, so the caller's buffer is not needed after the call. A token check
   // already under way keeps the copy of the key it took earlier.
   k.assign(reinterpret_cast<const unsigned char*>(key), reinterpret_cast<const unsigned char*>(key) + length);
}

void TavWireProtocolClient_SetBrokerTokenKeyLookup(TavWireProtocolClient_BrokerKeyLookup lookup)
{
   std::lock_guard<std::mutex> g(gKeyLock);
   KeyLookup() = std::move(lookup);
}

TavActivateGroupStateContext::TavActivateGroupStateContext(ActivateGroupSpecInt* spec,
                                                           const TavWireType::GroupId& group)
   : _spec(spec),
     _groupId(group)
{}

// Gives the receiver of the FIND_SERVER reply its target memory. Setting _brokerReplyStored turns
// ConnectionIsBroker off, so the buffer is not filled a second time while _found points into it.
uint8_t* TavActivateGroupStateContext::AllocateBrokerBuffer(uint64_t size)
{
   _brokerBuffer.assign(size, 0);
   _brokerReplyStored = true;
   // A zero-length reply still marks the broker as answered.
   if (_brokerBuffer.capacity() == 0) {
      // Reserved in a new vector: growing the empty one makes GCC at -O3
      // warn about moving its (absent) bytes.
      TavShared::SecureBytes one;
      one.reserve(1);
      _brokerBuffer.swap(one);
   }
   return _brokerBuffer.data();
}

// The reply is a header, n endpoints, then n security records of varying length, paired by
// position: record 0 belongs to endpoint 0. Only pairs of the wanted security type are kept. The
// records must fill the rest of the reply exactly; a missing, surplus or cut-off record rejects
// all of it.
TavError TavActivateGroupStateContext::ParseBrokerBuffer()
{
   const uint8_t* p = _brokerBuffer.data();
   uint64_t size = _brokerBuffer.size();
   if (size < sizeof(TavWireFindServerResponse)) {
      return Generic("FindServer response invalid");
   }
   TavWireFindServerResponse head;
   std::memcpy(&head, p, sizeof(head));
   uint64_t n = head.endpointCount;
   uint64_t secStart = sizeof(head) + n * sizeof(TavWireBrokerEndpoint); // 64 bits: n is the broker's
   if (secStart > size) {
      return Generic("FindServer response invalid");
   }
   bool wantToken = !_spec->securityToken.empty();
   uint32_t wanted = wantToken ? TAV_WIRE_SECURITY_JWT : TAV_WIRE_SECURITY_PLAINTEXT;
   std::vector<std::pair<const TavWireBrokerEndpoint*, const TavWireSecurityRecord*>> found;
   // Must stay behind the size check: by now n endpoints are known to fit into the reply, so the
   // count cannot ask for more memory than the reply justifies.
   found.reserve(n);
   uint64_t pos = secStart;
   uint64_t walked = 0;
   while (pos < size) {
      // The first test catches bytes after the last record, the second a record header that is cut
      // off. Both come before rec is read.
      if (walked >= n || pos + sizeof(TavWireSecurityRecord) > size) {
         return Generic("FindServer response invalid");
      }
      const auto* rec = reinterpret_cast<const TavWireSecurityRecord*>(p + pos);
      uint64_t end = pos + sizeof(TavWireSecurityRecord) + uint64_t{rec->dataLength};
      if (end > size) {
         return Generic("FindServer response invalid");
      }
      const auto* ep =
         reinterpret_cast<const TavWireBrokerEndpoint*>(p + sizeof(head) + walked * sizeof(TavWireBrokerEndpoint));
      uint32_t type = rec->securityType;
      uint32_t dataLength = rec->dataLength;
      bool store = type == wanted;
      Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "%1 endpoint %2 (security type %3 (%4), length %5)", store ? "Storing" : "Skipping", EndpointText(*ep), type,
          TavWireSecurityTypeName(type), dataLength);
      if (store) {
         found.emplace_back(ep, rec);
      }
      pos = end;
      ++walked;
   }
   if (walked != n) {
      return Generic("FindServer response invalid");
   }
   // Swapped in only after the whole reply has passed, so a rejected reply leaves _found as it
   // was.
   _found.swap(found);
   return TavError::NONE;
}

TavError TavActivateGroupStateContext::NextConnection(TavWireTCPEndpoint& endpoint, std::string_view& security)
{
   return _found.empty() ? GetSpecEndpoint(endpoint, security) : NextFoundEndpoint(endpoint, security);
}

TavError TavActivateGroupStateContext::GetSpecEndpoint(TavWireTCPEndpoint& endpoint, std::string_view& security)
{
   endpoint = _spec->endpoint;
   security = _spec->securityToken;
   return TavError::NONE;
}

TavError TavActivateGroupStateContext::NextFoundEndpoint(TavWireTCPEndpoint& endpoint, std::string_view& security)
{
   TavError err;
   if (_nextIndex < _found.size()) {
      auto [ep, rec] = _found[_nextIndex];
      // Set even if the certificate is refused next. SendLoginStep reads it only after a
      // successful connect, when it belongs to the endpoint in use.
      _currentSecurity = rec;
      err = ExtractCertificate(rec, security);
      if (err.IsSuccess()) {
         endpoint = TavWireTCPEndpoint{};
         endpoint.port = ep->port;
         endpoint.addressType = ep->addressType;
         std::memcpy(endpoint.address, ep->address, sizeof(endpoint.address));
      }
   } else {
      err = Generic("Unexpected exhausted endpoints list");
   }
   // Advances on failure too; otherwise the loop in ConnectToServerStep would try a refused
   // endpoint again and again.
   ++_nextIndex;
   return err;
}

// Checks the record against the activation once more: with a token only JWT records pass, without
// one only plaintext records, whose security text is empty.
TavError TavActivateGroupStateContext::ExtractCertificate(const TavWireSecurityRecord* record,
                                                          std::string_view& security)
{
   bool haveToken = !_spec->securityToken.empty();
   switch (record->securityType) {
      case TAV_WIRE_SECURITY_PLAINTEXT:
         if (haveToken) {
            return Generic("Only secure security info expected");
         }
         security = std::string_view();
         return TavError::NONE;
      case TAV_WIRE_SECURITY_JWT:
         if (!haveToken) {
            return Generic("Only plaintext security info expected");
         }
         return DecodeCertFromToken(record, security);
      default: return Generic("Unknown security type");
   }
}

TavError TavActivateGroupStateContext::DecodeCertFromToken(const TavWireSecurityRecord* record,
                                                           std::string_view& security)
{
   const char* data = reinterpret_cast<const char*>(record + 1);
   uint32_t len = record->dataLength;
   // jwt_decode reads a C string, so the data must end in a zero byte. The length is tested first,
   // because len - 1 would wrap around at 0.
   if (len == 0 || data[len - 1] != '\0') {
      return Generic("JWT token incorrect format");
   }
   TavShared::SecureBytes key;
   TavWireProtocolClient_BrokerKeyLookup lookup;
   {
      // Key and lookup are copied so that the lookup runs without the lock and may take its time
      // without holding up the setters.
      std::lock_guard<std::mutex> g(gKeyLock);
      key = BrokerKey();
      lookup = KeyLookup();
   }
   if (lookup) {
      // The broker is named by the token itself; nothing of it is trusted
      // before its signature verifies with that broker's key.
      jwt_t* unverified = nullptr;
      // Without a key jwt_decode only parses. The result serves to read the issuer's name and is
      // freed before the verifying decode below.
      if (jwt_decode(&unverified, data, nullptr, 0) != 0 || unverified == nullptr) {
         return Generic("Could not decode JWT");
      }
      const char* iss = jwt_get_grant(unverified, "iss");
      const std::string broker = iss != nullptr ? iss : "";
      jwt_free(unverified);
      std::string found;
      if (broker.empty() || !lookup(broker, found) || found.empty()) {
         TavError err = Generic("The token's broker is not known here: its server cannot be verified");
         return err.Comment("Broker '%1'", broker);
      }
      // Replaces the installed key completely. An unknown broker has already been refused above,
      // so there is no fallback to the single key.
      key.assign(found.begin(), found.end());
   }
   if (key.empty()) {
      return Generic("No broker token key is installed: the token of a brokered server cannot be verified");
   }
   jwt_t* jwt = nullptr;
   int r = jwt_decode(&jwt, data, key.data(), static_cast<int>(key.size()));
   if (r != 0) {
      TavError err = TavError::NewErrno(r);
      err.Comment("Could not decode JWT");
      return err;
   }
   TavError err;
   // An unsigned token proves nothing about its origin, so it is refused even when it decodes.
   if (jwt_get_alg(jwt) == JWT_ALG_NONE) {
      err = Generic("Could not verify JWT: unsigned token");
   } else if (const char* aud = jwt_get_grant(jwt, "aud")) {
      size_t n = std::strlen(aud);
      // The audience text belongs to the token object and goes away with jwt_free, so it is copied
      // into the context. For a text of 5 characters the buffer has 6 bytes, the last one a
      // terminator, and the view covers 5.
      _certificate.clear();
      _certificate.resize(n + 1);
      std::memcpy(_certificate.data(), aud, n);
      security = std::string_view(reinterpret_cast<const char*>(_certificate.data()), n);
   } else {
      err = Generic("Could not get audience from JWT");
   }
   jwt_free(jwt);
   return err;
}
