// The runtime's property collector as the clients of a server's endpoint
// reach it: the object "PropertyCollector" (any id) and its filters
// ("PropertyFilter"), speaking the calls and value forms of
// CorePropertyCollector.h (CreateFilter, WaitForUpdatesEx,
// CancelWaitForUpdates, DestroyPropertyFilter).
//
// A filter names objects by reference and the properties it follows
// (pathSet, or all of them); traversals are not followed. It sees what the
// server's objects publish (PropertyProvider.h): a published change of a
// followed property of a named object is reported as a "modify" update of
// that property with its value as it stands when the answer is built. The
// first wait of a session (version "") reports every followed property of
// every named object as "enter" updates, and so does the first answer after
// a filter was made for that filter: a filter made after the session's first
// wait reports its objects' current values in the next answer (it wakes a
// pending wait of its session).
//
// Contract the system relies on:
//  - Filters and their versions belong to the session that made them; a
//    filter is seen only by its session's waits. Calls without a session
//    share one anonymous session.
//  - A wait answers at once when there are changes since its version or
//    maxWaitSeconds is 0, else when the first change arrives, when
//    maxWaitSeconds (at most kMaxWaitSeconds; absent means that bound) pass,
//    with no update set, or when the session cancels its waits
//    (Fault::RequestCanceled).
//  - Changes are never lost: each answer carries every change of a followed
//    property since the version it was asked with, and the version it gives
//    is the next one to ask with. A client whose answer was lost asks again
//    with the version it had and gets those changes again. Any version the
//    session was given may be asked with; another text is refused with
//    Fault::InvalidArgument ("version"). What this takes is one entry per
//    followed property that changed, released with its filter.
//  - Waits hold no thread: a pending wait is a timer on the core library's
//    reactor, and answers are built on a small queue of the thread pool,
//    also one due at once (a first wait, or changes already there), so that
//    a large one never holds the caller's thread. A session has at most
//    kMaxSessionWaits pending, the sessions of one user (who logged in on
//    them: Session::GetPrincipal) together kMaxUserWaits, the process
//    kMaxWaits; of those, kWaitsKeptForIdleSessions are kept for users that
//    hold none, so that a client holding many waits, over however many
//    sessions, cannot keep another from following its objects. A wait
//    beyond any of these is answered at once with Fault::SystemError saying
//    which.
//  - A wait is answered on the connection of an endpoint that the endpoint
//    names (NewCollectorConnection). When the endpoint ends that connection
//    (it closed, or the endpoint stops), its pending wait is answered
//    Fault::RequestCanceled at once and its slot is free again; the endpoint
//    must end every connection before it stops, as a wait holds its answer
//    until then.
//  - A session has at most kMaxSessionFilters filters, naming at most
//    kMaxSessionFollowed objects and properties together; an object id or a
//    property path is at most kMaxNameBytes long (longer than any name the
//    server's objects have). What the filters hold is counted in bytes (the
//    names, the tables' entries, the changes kept for them): a session holds
//    at most kMaxSessionBytes, the sessions of one user together
//    kMaxUserBytes, all sessions together kMaxBytes. A
//    CreateFilter beyond a count or a byte bound is refused with
//    Fault::SystemError naming the bound, a name beyond its length with
//    Fault::InvalidArgument ("spec"). The changes are counted as they come:
//    they come only from the server's own objects, one per followed property
//    of a named object at most, and a session past its bound through them
//    makes no filter until it destroys one.
//  - A destroyed filter gives back at once what it held (its bytes count no
//    more), and the release listener, when set, is told.
//  - Values are read through the resolver on the thread that builds the
//    answer, never on the publishing thread; a property that cannot be read
//    is reported without a value.
//  - Serve calls answer exactly once, never while the collector's lock is
//    held: a wait that is not refused later (from the collector's queue, or
//    from the call that cancels or releases it; an empty answer due at once
//    before Serve returns), every other call before Serve returns. Safe from
//    any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/zulat/Remote.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/Soap.h"

namespace Zulat::Core {

inline constexpr int kMaxWaitSeconds = 60;
// A client follows its objects with one wait at a time, a few at most.
inline constexpr size_t kMaxSessionWaits = 16;
// The sessions of one user together.
inline constexpr size_t kMaxUserWaits = 64;
// Each pending wait keeps a connection of the endpoint open.
inline constexpr size_t kMaxWaits = 256;
// A client holding waits leaves these to sessions that hold none.
inline constexpr size_t kWaitsKeptForIdleSessions = 64;
inline constexpr size_t kMaxSessionFilters = 4096;
inline constexpr size_t kMaxSessionFollowed = 65536;
// The server's object ids are a prefix and an id of a few dozen bytes, the
// paths of its properties a few names of at most 41.
inline constexpr size_t kMaxNameBytes = 512;
inline constexpr size_t kMaxSessionBytes = size_t{16} << 20;
inline constexpr size_t kMaxBytes = size_t{64} << 20;
// The sessions of one user together: a quarter of all.
inline constexpr size_t kMaxUserBytes = kMaxBytes / 4;

// Whether the call is for the collector or one of its filters.
bool IsCollectorCall(const SoapCall& call);

// The runtime's descriptor of the call's method (for the call validators),
// or null for a method the collector does not have.
const ManagedMethod* CollectorMethod(const SoapCall& call);

// The answer text (a SOAP response or fault) and its HTTP status.
using CollectorAnswer = std::function<void(std::string text, int httpStatus)>;

// A new connection id of an endpoint (never 0, never given twice).
uint64_t NewCollectorConnection();
// The connection ended: its pending wait is answered
// Fault::RequestCanceled with why (see the contract). Unknown or 0: nothing.
void EndCollectorConnection(uint64_t connection, const std::string& why);

// Serves one call of session, which came on connection (0: on none, when
// its wait ends only with its time or session). REQUIRES:
// IsCollectorCall(call), and the call let through by the endpoint's
// validators.
void ServeCollectorCall(const SoapCall& call, Session* session, const Soap::Resolver& resolve, CollectorAnswer answer,
                        uint64_t connection = 0);

// Releases what the collector keeps for the session (see the contract).
// Installed as a session-end listener at the collector's first call.
void ReleaseCollectorSession(const std::string& sessionId);

// Told, outside the collector's lock, after a filter was destroyed (the
// endpoint gives the freed memory back). One listener; null removes it.
void SetCollectorReleaseListener(void (*listener)());

} // namespace Zulat::Core
