/*
 * Converts peer endpoints between the wire structure, text and Asio forms, and classifies address
 * text. Text input goes through StripBrackets and then ResolveNumeric, whose result owns the
 * resolver's list, so early returns cannot leak it. The wire structure keeps address bytes in
 * network order and the port in host order, which lets the converters copy both without swapping.
 * The functions share no state and can be called in any order.
 */
#include "shared/TavWireTCPEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "shared/TavError.h"

namespace {

// Removes one pair only: "[::1]" becomes "::1", while "[[::1]]" keeps its inner pair and then
// fails to parse. "[]" comes back unchanged because nothing lies between the brackets.
std::string StripBrackets(const std::string& text)
{
   if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      return text.substr(1, text.size() - 2);
   }
   return text;
}

// unique_ptr calls its deleter only for a non-null pointer, so freeaddrinfo never receives null
// here.
struct AddrInfoDeleter {
   void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Numeric-only resolution, any family. Null on failure.
AddrInfoPtr ResolveNumeric(const std::string& host)
{
   addrinfo hints;
   // getaddrinfo requires the hint fields that are not used to be zero.
   std::memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_UNSPEC;
   // Makes getaddrinfo refuse host names instead of looking them up, so a call never waits for
   // DNS.
   hints.ai_flags = AI_NUMERICHOST;
   addrinfo* result = nullptr;
   if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) {
      return nullptr;
   }
   return AddrInfoPtr(result);
}

} // namespace

bool TavWireTCPEndpointToString(const TavWireTCPEndpoint& ep, std::string& host, int& port)
{
   // INET6_ADDRSTRLEN is the larger of the two text sizes and includes the terminator, so one
   // buffer serves both families.
   char buf[INET6_ADDRSTRLEN];
   std::string text;
   if (ep.addressType == TavWireTCPEndpoint::kIPv4) {
      if (inet_ntop(AF_INET, ep.address, buf, sizeof buf) == nullptr) {
         return false;
      }
      text = buf;
   } else if (ep.addressType == TavWireTCPEndpoint::kIPv6) {
      if (inet_ntop(AF_INET6, ep.address, buf, sizeof buf) == nullptr) {
         return false;
      }
      // The brackets keep the address's own colons apart from the one before the port.
      text = std::string("[") + buf + "]";
   } else {
      return false;
   }
   // Written only once the conversion has worked, so a false result leaves both outputs as they
   // were.
   port = ep.port;
   host = text;
   return true;
}

std::string TavWireTCPEndpointToString(const TavWireTCPEndpoint& ep)
{
   std::string host;
   int port = 0;
   if (!TavWireTCPEndpointToString(ep, host, port)) {
      return "";
   }
   return host + ":" + std::to_string(port);
}

TavError StringToTavWireTCPEndpoint(const std::string& host, int port, TavWireTCPEndpoint& out)
{
   // This range also makes the later narrowing to uint16_t lossless.
   if (port < 1 || port > 65535) {
      return TavError::New().Comment("StringToWireTCPEndpoint invalid port: %1", port);
   }
   AddrInfoPtr ai = ResolveNumeric(StripBrackets(host));
   if (!ai || ai->ai_addr == nullptr) {
      return TavError::New().Comment("StringToWireTCPEndpoint invalid address: %1", host);
   }
   // Cleared only after the text has parsed. An IPv4 address fills 4 of the 16 bytes, so the other
   // 12 stay zero rather than keeping an earlier IPv6 value.
   out.port = 0;
   out.addressType = 0;
   std::memset(out.address, 0, sizeof out.address);
   if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.addressType = TavWireTCPEndpoint::kIPv4;
      std::memcpy(out.address, &sin->sin_addr, 4);
   } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      out.addressType = TavWireTCPEndpoint::kIPv6;
      std::memcpy(out.address, &sin6->sin6_addr, 16);
   } else {
      return TavError::New().Comment("StringToWireTCPEndpoint invalid address family: %1", ai->ai_family);
   }
   out.port = static_cast<uint16_t>(port);
   return TavError::NONE;
}

TavError TavWireTCPEndpointToAsioTCPEndpoint(const TavWireTCPEndpoint& ep, boost::asio::ip::tcp::endpoint& out)
{
   namespace ip = boost::asio::ip;
   if (ep.addressType == TavWireTCPEndpoint::kIPv4) {
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), ep.address, 4);
      out = ip::tcp::endpoint(ip::address_v4(bytes), ep.port);
   } else if (ep.addressType == TavWireTCPEndpoint::kIPv6) {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), ep.address, 16);
      out = ip::tcp::endpoint(ip::address_v6(bytes, ep.scopeId), ep.port);
   } else {
      return TavError::New().Comment("TavWireTCPEndpointToAsioEndpoint: Invalid Address Type");
   }
   return TavError::NONE;
}

bool IsValidNumericIpAddress(const std::string& text, bool& isIPv6)
{
   // Set before the first return so that each failure path reports false.
   isIPv6 = false;
   AddrInfoPtr ai = ResolveNumeric(StripBrackets(text));
   if (!ai) {
      return false;
   }
   if (ai->ai_family == AF_INET6) {
      isIPv6 = true;
      return true;
   }
   return ai->ai_family == AF_INET;
}

bool IsLinkLocalAddress(const std::string& text)
{
   AddrInfoPtr ai = ResolveNumeric(StripBrackets(text));
   if (!ai || ai->ai_addr == nullptr) {
      return false;
   }
   if (ai->ai_family == AF_INET6) {
      const auto* b = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr.s6_addr;
      // A /10 prefix covers the first byte and the top two bits of the second: fe80 to febf match,
      // while fec0 gives 0xc0 and does not.
      return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
   }
   if (ai->ai_family == AF_INET) {
      // sin_addr is in network order, so b[0] is the first octet on any processor.
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
      return b[0] == 169 && b[1] == 254;
   }
   return false;
}
