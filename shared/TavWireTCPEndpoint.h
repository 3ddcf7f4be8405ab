// The TCP endpoint of a replication peer: a numeric IPv4 or IPv6 address
// (never a host name) and a port, shared with the wire-protocol client
// library. Written as "address:port", IPv6 in brackets ("[fe80::1]:31031").
// Plain values and pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

class TavError;

struct TavWireTCPEndpoint {
   enum : uint8_t { kIPv4 = 0, kIPv6 = 1 };

   uint16_t port = 0;        // host byte order
   uint8_t addressType = 0;  // kIPv4 or kIPv6; anything else is invalid
   uint8_t address[16] = {}; // network byte order; IPv4 in the first 4 bytes
   uint32_t scopeId = 0;     // IPv6 interface id
};

// Host text ("[..]" for IPv6) and port; false for an invalid address type.
bool TavWireTCPEndpointToString(const TavWireTCPEndpoint& ep, std::string& host, int& port);
// "host:port", or the empty text when the endpoint is invalid.
std::string TavWireTCPEndpointToString(const TavWireTCPEndpoint& ep);
// Port 1..65535 and a numeric address (brackets allowed). On failure the
// output is untouched, except after an unknown address family, which leaves
// it cleared.
TavError StringToTavWireTCPEndpoint(const std::string& host, int port, TavWireTCPEndpoint& out);
TavError TavWireTCPEndpointToAsioTCPEndpoint(const TavWireTCPEndpoint& ep, boost::asio::ip::tcp::endpoint& out);

// Whether text (one pair of surrounding brackets allowed) is a numeric IPv4
// or IPv6 address; isIPv6 tells which, and is false whenever the result is.
bool IsValidNumericIpAddress(const std::string& text, bool& isIPv6);
// fe80::/10 or 169.254.0.0/16.
bool IsLinkLocalAddress(const std::string& text);
