// The system's own error codes.
//
// Every number from 42 to 162 is a code with a fixed message. Numbers are
// stored in group databases, serialised errors and logs: never renumber.
// Most codes also carry the wire result a target answers with and the API
// fault a managed object throws. Everything here is constant after load and
// safe to use from any thread.
#pragma once

#include <cstdint>

#include "platform/kernix/Object.h"
#include "shared/TavWireProtocolResult.h"

namespace Zulat {
class MethodFault;
}

namespace TavErrorCode {

enum ErrNum : int32_t {
   DbObjectNotFound = 42,
   DbSchemaVersionMismatch = 43,
   DbSchemaNeedsUpdate = 44,
   DbOperationFailed = 45,
   DbCorrupted = 46,
   DiskNotFound = 47,
   FileNotFound = 48,
   DiskWrongType = 49,
   FileWrongType = 50,
   DiskNeedsFullSync = 51,
   InstanceAborted = 52,
   GroupRemoved = 53,
   GroupRevoked = 54,
   DiskSetMismatch = 55,
   NoSuchGroup = 56,
   GroupAlreadyExists = 57,
   NoSuchHost = 58,
   RemoteHostForbidden = 59,
   DiskAlreadyExists = 60,
   NoSuchReplicatedDisk = 61,
   ReplicatedDiskInUse = 62,
   ReplicatedDiskUnconfigured = 63,
   DiskNotUnconfigured = 64,
   InvalidDiskSpec = 65,
   InvalidGroupSpec = 66,
   InvalidVmSpec = 67,
   InvalidArchivalGroupSpec = 68,
   InvalidLogin = 69,
   InvalidRpo = 70,
   AlreadyLoggedIn = 71,
   NoClientCertificate = 72,
   InvalidHostAddress = 73,
   ImageAlreadyCommitted = 74,
   ImageCommitInProgress = 75,
   ImageNotCommittedOrReverted = 76,
   InstanceHasImage = 77,
   GroupHasImage = 78,
   GroupHasFailoverImage = 79,
   GroupBeingDestroyed = 80,
   ImageOwnerMismatch = 81,
   ImageTypeMismatch = 82,
   RecoveryFileMismatch = 83,
   DatabaseCorrupt = 84,
   StorageError = 85,
   StorageLocked = 86,
   StorageNotFound = 87,
   StorageNotAccessible = 88,
   NoCapableHost = 89,
   InsufficientPermission = 90,
   InsufficientSpace = 91,
   AlreadyExists = 92,
   InvalidIdentSpec = 93,
   MissingIdentSpec = 94,
   MissingSnapshotCookie = 95,
   NoInstances = 96,
   HasIndependentInstances = 97,
   InstanceNotFound = 98,
   InvalidChecksum = 99,
   HostConnectError = 100,
   TaskCanceled = 101,
   InvalidRetentionPolicy = 102,
   TaskInProgress = 103,
   CorruptUpdateData = 104,
   DiskTooBig = 105,
   ManagedObjectNotFound = 106,
   ConsolidateWithSnapshot = 107,
   HostUnableToProcess = 108,
   InvalidGroupImage = 109,
   NoSingleHostForOlt = 110,
   FileExistsIdentical = 111,
   QueryStartAfterEnd = 112,
   QueryTimeFormat = 113,
   SnapshotExists = 114,
   SnapshotsNotSupported = 115,
   FailoverImageOnUdm = 116,
   NotImplemented = 117,
   ArchivalAlreadyConfigured = 118,
   InvalidInstance = 119,
   InvalidDiskSize = 120,
   ArchivalNotConfigured = 121,
   ArchivalDiskNotConfigured = 122,
   InvalidQueryOffset = 123,
   InvalidQueryLimit = 124,
   OperationFailed = 125,
   UnexpectedTransition = 126,
   DatastoreInUse = 127,
   DiskCidMismatch = 128,
   VmExistsAtTarget = 129,
   InvalidServerMappingSpec = 130,
   NoServerMapping = 131,
   BrokerRequestToServer = 132,
   ServerRequestToBroker = 133,
   StorageOpNotSupported = 134,
   InvalidTokenVerificationSpec = 135,
   LoginTypeNotSupported = 136,
   LoginRequired = 137,
   SessionRequired = 138,
   LoginDenied = 139,
   ClockSkew = 140,
   UnknownBroker = 141,
   CertificateMismatch = 142,
   AlreadyLoggedInWire = 143,
   UnsupportedMajorVersion = 144,
   UnsupportedMinorVersion = 145,
   InvalidArgument = 146,
   InvalidGroupId = 147,
   GroupHasOwner = 148,
   InvalidToken = 149,
   LinksCombined = 150,
   Timeout = 151,
   ServerOverloaded = 152,
   TooManyIndependentInstances = 153,
   InvalidState = 154,
   TunnelDestinationNotFound = 155,
   TunnelDestinationUnavailable = 156,
   NotTestImage = 157,
   GroupHasPromotedInstance = 158,
   PromoteNotSupported = 159,
   FullSyncRequired = 160,
   CancelRequired = 161,
   ReplicationError = 162,
};

constexpr int32_t kFirstCode = DbObjectNotFound;
constexpr int32_t kLastCode = ReplicationError;

// The code's message; null for a number that is no code.
const char* ToString(ErrNum code);

// Stores the wire result of `code` in `out` and returns true when the code
// has one; otherwise returns false and leaves `out` as it was.
bool ToWireCode(ErrNum code, TavWireProtocolResult& out);

// A new fault object for `code` (each call makes its own), or an empty
// reference when the code has no fault. Code 153 gives the plain overload
// fault here; the error's fault conversion refines it.
Kernix::Ref<Zulat::MethodFault> NewMethodFault(ErrNum code);

} // namespace TavErrorCode
