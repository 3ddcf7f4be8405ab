// WireCommandContext: what a command handler may use of the connection
// whose request it answers.
//
// The connection (ClientConnection) reads, decodes and dispatches a request
// and sends the answer; the handler in between (SessionCommands,
// GroupCommands, DiskUpdates, picked by WireCommandTable) reaches the
// connection only through this interface: the answer, the peer's admission
// state, the few facts of the stream the admission rules need, and the
// connection's update path.
//
// Threads: every method may be called from any thread, by handlers of the
// same connection running at once. A handler that answers later, from a
// completion, holds the connection with Hold() until then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/kernix/Object.h"
#include "server/wire/TavWireRequest.h"
#include "shared/TavError.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

class ConnectionAdmission;
class DiskUpdates;
class GroupStatsInt;
class WireServerStream;

class WireCommandContext {
public:
   // The answer to a request while its handler holds it: success with an
   // optional body (copied), or the error body. stopAfter stops the
   // connection once the answer was written (or dropped); sessionId, when
   // not 0, goes into the answer's header in place of the connection's.
   // A handler's answer leaves once the request is back in its pool
   // (HeldAnswer).
   virtual void SendResponse(const TavWireHeader& request, const TavError& err, const uint8_t* body = nullptr,
                             uint32_t bodyLength = 0, bool stopAfter = false, uint64_t sessionId = 0) = 0;
   // The answer to a request the handler took: builds it, gives the
   // request back to its pool, then queues the answer.
   virtual void SendResponseAndFreeRequest(std::unique_ptr<TavWireRequest> req, const TavError& err) = 0;

   // The peer's version, login, CRC flag and session.
   virtual ConnectionAdmission& Admission() = 0;
   // "[address]:port" of the peer, for log lines.
   virtual const std::string& ClientName() const = 0;
   virtual bool IsStopping() const = 0;
   // Whether the stream is TLS (or a secure tunnel), and its local address.
   virtual bool IsSecure() const = 0;
   virtual std::string LocalName() const = 0;

   // Counts the connection's traffic into stats (the session's group) from
   // now on, starting with setupBytes read for the session's set-up.
   virtual void CountTrafficInto(const Kernix::Ref<GroupStatsInt>& stats, uint64_t setupBytes) = 0;
   // Runs handOver with the connection's lock held, so that no stop closes
   // the stream meanwhile. When it succeeds nothing more is read, and the
   // stop leaves the socket connected for whoever it was handed to.
   virtual TavError HandOver(const std::function<TavError(WireServerStream& stream)>& handOver) = 0;

   // The connection's disk-write path (REPLICA_UPDATE, REPLICA_BATCH_UPDATE).
   virtual DiskUpdates& Updates() = 0;
   // Keeps the connection, and so this context, alive while held.
   virtual std::shared_ptr<WireCommandContext> Hold() = 0;

protected:
   WireCommandContext() = default;
   ~WireCommandContext() = default;
   WireCommandContext(const WireCommandContext&) = delete;
   WireCommandContext& operator=(const WireCommandContext&) = delete;
};

} // namespace TavServer
