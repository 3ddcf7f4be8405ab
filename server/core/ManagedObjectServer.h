// The managed-object endpoint: SOAP over HTTP/1.1 on the host's named pipe
// "<run>/proxy-tav" (a unix-domain socket), through which the host's
// reverse proxy forwards management calls.
//
// Each POST body is one SOAP request, dispatched to the registered object
// its _this names; the answer is the SOAP response (200) or fault (500).
// The runtime's property collector is served here too
// (platform/zulat/ServedPropertyCollector.h): management clients follow the
// objects' published properties through it, and its waits for updates are
// answered later without holding the endpoint's thread; a wait whose client
// closes its connection (both ways: a peer that only half-closed still reads
// its answer) is ended then, freeing its slot. Keep-alive is honoured, and
// the requests of a connection are answered one at a time in the order they
// came, also when a client sends them without waiting for the answers
// (pipelined): one that arrives while a wait is pending is answered after
// the wait. A request head over 64 KiB or a body over 4 MiB is refused with
// 413, one that cannot be parsed with 400 (and the connection closed). A
// connection that stays idle, or takes longer than the idle time-out to send
// a request or to read its answer, is closed.
//
// The answers built and not yet written are counted in bytes, by the session
// that asked (its cookie) and in all: a large answer past 16 MiB owed to its
// session or 64 MiB owed in all is replaced by a SystemError fault that says
// so, so that clients that never read cannot make the server hold more.
//
// A request runs in the session its cookie names; one without a live
// session runs in a new one, kept (and named in the answer's Set-Cookie)
// only when it logged in (ManagedObjectRequest.h). Each start takes the
// session table's limits from the "kernix/soap" settings.
//
// Objects are registered by id (the id of their managed-object reference).
// Registering an id that is taken replaces the old object, with a warning.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include <functional>

#include "platform/zulat/ManagedObject.h"
#include "shared/TavError.h"

namespace TavServer::ManagedObjectServer {

// The reverse proxy opens connections as it needs them and keeps a few
// open for reuse; one idle this long is closed.
inline constexpr std::chrono::seconds kIdleTimeout{120};

// Starts serving on path (the default path when empty). Fails when the
// socket cannot be made. A socket file left at the path by a server that is
// gone is replaced; one on which a process still accepts (a second server
// started on the same host) fails the start and is left as it is, and so is
// a file that is not a socket. Connections idle for idleTimeout are closed.
TavError Start(const std::string& path = "", std::chrono::seconds idleTimeout = kIdleTimeout);
// Stops serving and removes the socket file this server made (not one that
// replaced it), also when a restart is under way. Every wait pending on its
// connections is answered first, with a fault, and the answers being written
// are let out for a few seconds at most (what a client has not read by then
// is dropped); a request read meanwhile is answered with a fault that asks
// the client to ask again. Servers that restarts replaced stop at once.
// Idempotent. REQUIRES: not called on the server's thread (from a
// call it serves).
void Stop();
// Restarts serving on the same path: a new listener takes the path at once
// (a client that connects from then on waits for it), and once the answer to
// the call this thread serves is written (at once outside a call) the new
// server serves and the old one stops, as Stop does; the answers the old one
// still writes ask their clients to close, and it stops once they are
// written (300 ms after it was replaced at the earliest, so that a client that
// reached it just before is answered), or 2 s after, dropping what its clients have not
// read; while more than 8 wait so, the oldest stops at once. One thread
// stops them all. Restarts run one at a time: one asked while another waits
// for its answer fails (EBUSY). Everything a restart needs (the listener,
// the new server's event loop and thread, the thread that stops replaced
// servers) is made before it answers: one that cannot be made fails the
// restart with the reason, logged too, and the current server goes on
// serving.
TavError Restart();
std::string DefaultPath();

// Runs action once the answer to the call this thread serves has been
// written to its connection (or could not be), on the server's thread; a
// call that restarts the server must not stop it before its own answer is
// out. Outside a call the action runs at once, on the calling thread; a
// server stopped before the answer was written drops it with the answer.
// The action must not stop the server itself (Stop joins the server's
// thread): Restart is the way to restart it from a call.
void AfterThisAnswer(std::function<void()> action);

void RegisterObject(Zulat::ManagedObject* object);
void UnregisterObject(Zulat::ManagedObject* object);
Kernix::Ref<Zulat::ManagedObject> LookupObject(const std::string& id);

// The "operationID" a management client puts into the request context of
// its call names the call's work: installed while the program loads, this
// lets GetActivationOpId (OpIdUtil.h) read it from the call being served.
// Tests that replace the access put it back with this.
void InstallInvocationContextAccess();

} // namespace TavServer::ManagedObjectServer
