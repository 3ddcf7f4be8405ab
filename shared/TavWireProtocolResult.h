// Result codes carried in the result field of every wire response header.
//
// The numbers are what peers on the wire exchange: they never change and new
// codes only ever get new numbers. The server and the client library share
// this one definition; the error model maps its own codes onto it
// (TavErrorCode::ToWireCode).
#pragma once

#include <cstdint>

enum class TavWireProtocolResult : uint32_t {
   Success = 0,
   Failed = 1,
   MagicMismatch = 2,
   MajorVersionMismatch = 3,
   MinorVersionMismatch = 4,
   InstanceAborted = 5,
   DiskNeedsFullSync = 6,
   DiskSetMismatch = 7,
   GroupRemoved = 8,
   RequestChecksumInvalid = 9,
   ResponseChecksumInvalid = 10,
   NewerClientConnected = 11,
   FileExistsIdentical = 12,
   InvalidDiskSize = 13,
   BrokerRequestToServer = 14,
   ServerRequestToBroker = 15,
   LoginNotSupported = 16,
   AuthTypeNotSupported = 17,
   LoginDenied = 18,
   AlreadyLoggedIn = 19,
   TunnelDestinationNotFound = 20,
   TunnelDestinationUnavailable = 21,
   ThroughputTargetNotFound = 22,
   ThroughputTargetUnavailable = 23,
};
