// GroupCommands: the handlers of the session commands that act on the
// session's group, and the answer to a request whose CRC did not match.
//
// Each handler turns a validated request into one call on the session's
// group client handler and the outcome into the answer. It may rely on what
// validation guarantees (TavWireRequest): its own command code, the
// record's length rule, and a session on the connection. Every call passes
// the session token of the request (ConnectionAdmission::TokenFor), so a
// request sent under an old session fails in the group. A handler answers
// exactly once, before it returns: an asynchronous group call is waited
// for (GroupClientHandler::IssueAndWait).
//
// Where each runs is the table's choice (WireCommandTable): REPLICA_START,
// REPLICA_SNAPSHOT and EXTEND_DISK in order with every connection's instance
// and disk-set changes, the others on the thread pool; handlers of one
// connection may run at once.
#pragma once

#include "server/wire/TavWireRequest.h"

namespace TavServer {

class WireCommandContext;

class GroupCommands {
public:
   using Context = WireCommandContext;

   static void GetServerState(Context& c, TavWireRequest& req);
   // Posts "deltaSyncStart" per disk entry with the outcome.
   static void ReplicaStart(Context& c, TavWireRequest& req);
   static void ReplicaSnapshot(Context& c, TavWireRequest& req);
   static void Checksum(Context& c, TavWireRequest& req);
   static void GetAllocated(Context& c, TavWireRequest& req);
   // Posts "fullSyncStart" with the outcome.
   static void FullSyncStart(Context& c, TavWireRequest& req);
   static void FullSyncComplete(Context& c, TavWireRequest& req);
   static void UpdateGeneration(Context& c, TavWireRequest& req);
   // An image, a task in progress or short space reaches the client as a
   // plain failure.
   static void ExtendDisk(Context& c, TavWireRequest& req);
   // TRANSFER_FILE and TRANSFER_FILE_WITH_CHECKSUM, the digest read from
   // the client's form of the latter.
   static void TransferFile(Context& c, TavWireRequest& req);
   // Any request whose CRC did not match: result 9.
   static void BadChecksum(Context& c, TavWireRequest& req);
};

} // namespace TavServer
