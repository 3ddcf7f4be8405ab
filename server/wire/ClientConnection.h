// ClientConnection: the server side of one replication wire connection.
//
// Created by the network front end for every accepted stream and started at
// once. It runs one loop: read the handshake, then requests one after the
// other; decode each complete request (TavWireRequest validates it);
// dispatch it by its row in WireCommandTable to its handler while the next
// header is read; send the handler's answer through the connection's
// ResponseQueue. What the answer says is the handlers' (SessionCommands,
// GroupCommands, DiskUpdates), which reach the connection through
// WireCommandContext; what the peer has been admitted to is kept by
// ConnectionAdmission, the pauses of its reads by ConnectionPause.
//
// Failure policy, as the peers expect it: a framing or validation error
// stops the connection without a response; a CRC mismatch is answered with
// result 9 and the connection stays open; a failed LOGIN, INIT_SESSION or
// REMOTE_TUNNEL is answered and then the connection stops; any other failed
// command is answered with its mapped result and the connection stays open.
//
// Memory: a payload is read into a buffer of the process's IO memory budget
// (IoMemoryControl), asked for once its command header is in and given back
// when every write of it is done, so a flood of updates waits for memory
// instead of exhausting it. A payload for a datastore this host cannot reach
// is not read: the connection parks in PausedConnections under that
// datastore and the resume replays the step.
//
// Threads: stream completions run on the IO threads; each handler runs
// where its row says (inline on the thread of the read that completed the
// request, on the consolidation work queue, or on the process thread pool),
// so several requests of one connection may be in their handlers at once.
// Compressed payloads are decompressed first on the shared compression
// workers. The connection lock guards the fields below; it is never held
// while a handler runs or a response is queued, except around a REMOTE_TUNNEL
// hand-over (HandOver).
//
// Pools: requests and response entries come from per-connection
// LockedObjectPools (update buffers and batch records from DiskUpdates'); a
// request or response that finds its pool exhausted stops the connection
// (ENOMEM), an update that finds no buffer is answered with ENOMEM.
//
// Closing: the stop closes the stream at once; the connection counts as
// closed (and `stopped` is told) once every stream read issued has
// completed, so nothing reads into a request after it is gone.
//
// Lifetime: owned by shared_ptr; every asynchronous step holds a reference.
// The last reference gives a session still bound to the group back on the
// process thread pool. Not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "server/core/StatsEvents.h"
#include "server/storage/GroupState.h"
#include "server/storage/UpdateBuffer.h"
#include "server/wire/ConnectionAdmission.h"
#include "server/wire/ConnectionPause.h"
#include "server/wire/DiskUpdates.h"
#include "server/wire/LockedObjectPool.h"
#include "server/wire/ResponseQueue.h"
#include "server/wire/TavWireRequest.h"
#include "server/wire/WireCommandContext.h"
#include "server/wire/WireServerStream.h"
#include "shared/TavError.h"

namespace TavServer {

// Blocks in use at most, per pool of a connection (tests make them small).
struct ClientConnectionPoolLimits {
   size_t requests = LockedObjectPool<TavWireRequest>::kNoLimit;
   size_t responses = LockedObjectPool<ResponseEntry>::kNoLimit;
   size_t updateBuffers = LockedObjectPool<DiskUpdateBuffer>::kNoLimit;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection>, private WireCommandContext {
public:
   using Stopped = std::function<void(ClientConnection*)>;

   using PoolLimits = ClientConnectionPoolLimits;

   // io runs the stream completions and timers; stopped (may be empty) is
   // told once when the connection has stopped and its reads are done.
   ClientConnection(boost::asio::io_context& io, std::unique_ptr<WireServerStream> stream, Stopped stopped = {},
                    PoolLimits limits = {});
   ~ClientConnection();
   ClientConnection(const ClientConnection&) = delete;
   ClientConnection& operator=(const ClientConnection&) = delete;

   // Reads the handshake. REQUIRES: owned by a shared_ptr.
   void Start();
   // Stops reading, frees queued responses and closes the stream. Safe to
   // call more than once and from any thread.
   void Stop();

   // Pause-network requests of the listener server: while at least one is
   // outstanding, the next read completion parks the connection under the
   // datastore "invented-ds-<groupId>"; the resume that brings the count to
   // 0 replays the parked read.
   void RequestPauseNetwork();
   void ResumeNetwork();

   // Whether a group's sessions need a TLS stream and a broker login
   // (ConnectionAdmission). The group objects install it; without it every
   // group takes plaintext sessions without login.
   using SecureSessionsRule = ConnectionAdmission::SecureSessionsRule;
   static void SetSecureSessionsRule(SecureSessionsRule rule);

   // Replaces the stopped callback. REQUIRES: before Start. A stop that
   // came earlier (the listener server stopping while the connection was
   // being accepted) is reported by Start, so the callback still runs once.
   void SetStopped(Stopped stopped);
   // The group of the session (empty before INIT_SESSION).
   std::string GroupId() const;
   std::string ToString() const;
   bool IsStopping() const override;
   // Waits until every connection of the process is destroyed and its
   // session given back; false when timeout passed first. For an orderly
   // teardown of the IO context the connections run on.
   static bool WaitUntilNoneLeft(std::chrono::milliseconds timeout);

   // Gathered response writes issued so far (tests).
   uint64_t ResponseWrites() const { return _responses->WritesIssued(); }

   // WireCommandContext::SendResponse: called by the handler of the
   // request, the response is queued once the handler is done and the
   // request is back in its pool.
   void SendResponse(const TavWireHeader& request, const TavError& err, const uint8_t* body = nullptr,
                     uint32_t bodyLength = 0, bool stopAfter = false, uint64_t sessionId = 0) override;

private:
   using Req = std::unique_ptr<TavWireRequest>;

   // ---- reading ----------------------------------------------------------------
   void ReadFully(uint8_t* buf, size_t len, std::function<void()> then);
   // A stream read's completion: OnRead, then every read that the stream
   // could serve at once from what it already received, in order, each after
   // the one before has returned.
   void OnReadCompleted(uint8_t* buf, size_t len, const boost::system::error_code& ec, size_t n,
                        std::function<void()> then);
   void OnRead(uint8_t* buf, size_t len, const boost::system::error_code& ec, size_t n, std::function<void()> then);
   // Whether reads are refused (stopping or handed over); logs `stopping` or
   // `terminated` when they are. REQUIRES: _lock held.
   bool ReadsRefusedLocked(const char* stopping, const char* terminated) const;
   // Parks the connection under datastore; the resume replays `replay`.
   void Pause(const std::string& datastore, std::function<void()> replay);
   void OnHandshake();
   // A request from the pool for the next header; null (connection
   // stopped) when the pool is exhausted.
   Req TakeRequest();
   void ReadNext(Req req);
   // A stage of _reading was read: advances it and reads on.
   void OnStageRead();
   // Takes the request's payload buffer from the IO memory budget, then
   // continues reading it.
   void AllocatePayload(Req req);

   // ---- decoding and dispatch --------------------------------------------------------
   void OnRequestComplete(Req req);
   void Dispatch(Req req);
   void Handle(Req req);
   // Decompresses the payload on the compression workers, then handles the
   // request again.
   void DecompressThenHandle(Req req);

   // ---- answering --------------------------------------------------------------
   void FreeRequest(Req req);
   // The response of a request, built with the request still held; null
   // when nothing is to be sent (the connection stops).
   std::unique_ptr<ResponseEntry> BuildResponse(const TavWireHeader& request, const TavError& err, const uint8_t* body,
                                                uint32_t bodyLength, bool stopAfter, uint64_t sessionId);
   // Builds the response, gives the request's block back and only then
   // queues the response: a client that sends its next request once it has
   // the answer always finds the block back in the pool.
   void SendResponseAndFreeRequest(Req req, const TavError& err) override;
   // Adds to the connection's traffic record (flushed into the session's
   // group statistics).
   void CountTraffic(uint32_t direction, uint64_t bytes);
   void FlushTraffic();

   // ---- stopping ---------------------------------------------------------------
   void StopImpl(bool shutdown);
   // The close is done once no read is pending: tells `stopped`.
   void FinishClose();
   void Fail(TavError err, const char* comment);
   // A read-path error: stops the connection without a response.
   void FailRead(const TavWireRequest& req, TavError err, const char* comment);

   // ---- what handlers use (WireCommandContext) ------------------------------------
   ConnectionAdmission& Admission() override { return _admission; }
   const std::string& ClientName() const override { return _clientName; }
   bool IsSecure() const override { return _stream->IsSecure(); }
   std::string LocalName() const override { return _stream->LocalName(); }
   void CountTrafficInto(const Kernix::Ref<GroupStatsInt>& stats, uint64_t setupBytes) override;
   TavError HandOver(const std::function<TavError(WireServerStream& stream)>& handOver) override;
   DiskUpdates& Updates() override { return _updates; }
   std::shared_ptr<WireCommandContext> Hold() override;

   boost::asio::io_context& _io;
   boost::asio::strand<boost::asio::io_context::executor_type> _consolidation;
   std::unique_ptr<WireServerStream> _stream;
   Stopped _stopped;
   // This connection, for the response writer (set by Start).
   std::shared_ptr<std::weak_ptr<ClientConnection>> _self = std::make_shared<std::weak_ptr<ClientConnection>>();
   std::shared_ptr<ResponseQueue> _responses;
   const std::string _clientName;
   ConnectionAdmission _admission;
   ConnectionPause _pause;

   mutable std::mutex _lock;
   bool _stopping = false;
   bool _readsTerminated = false;
   bool _streamClosed = false;
   uint8_t _handshake[16] = {};
   unsigned _pendingReads = 0;        // stream reads issued and not completed
   std::function<void()> _parkedRead; // continuation of a read parked by a pause
   // A read served from the stream's received bytes while a read completion
   // of this connection runs on its IO thread; that completion runs it next.
   // Touched only on that thread, inside that completion.
   struct ServedRead {
      uint8_t* buf = nullptr;
      size_t len = 0;
      std::function<void()> then;
   };
   ServedRead _served;
   // The request whose stage is being read (one at a time), touched only by
   // the read chain.
   Req _reading;
   bool _closeIssued = false; // the stop closed the stream
   bool _closeFinished = false;
   LockedObjectPool<TavWireRequest> _requestPool;
   DiskUpdates _updates;
   std::mutex _trafficLock; // responses are counted from any thread
   TrafficStatsRecord _traffic;
   Kernix::Ref<GroupStatsInt> _trafficStats; // the session's group, null before it
};

} // namespace TavServer
