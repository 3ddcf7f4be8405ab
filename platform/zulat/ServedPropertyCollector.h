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
// every named object as "enter" updates.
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
//    reactor, and answers are built on a small queue of the thread pool.
//    A session has at most kMaxSessionWaits pending, the process
//    kMaxWaits; a wait beyond either is answered at once with
//    Fault::SystemError saying so.
//  - A session has at most kMaxSessionFilters filters, naming at most
//    kMaxSessionFollowed objects and properties together; a CreateFilter
//    beyond either is refused with Fault::SystemError saying so.
//  - A session's filters, versions and waits are released when its login
//    ends (logoff) or the session ends (AdapterServer's session-end
//    listeners); its pending waits then answer Fault::RequestCanceled.
//  - Values are read through the resolver on the thread that builds the
//    answer, never on the publishing thread; a property that cannot be read
//    is reported without a value.
//  - Serve calls answer exactly once, never while the collector's lock is
//    held: a wait that pends later (from the collector's queue, or from the
//    call that cancels or releases it), every other call before Serve
//    returns. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/zulat/Remote.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/Soap.h"

namespace Zulat::Core {

inline constexpr int kMaxWaitSeconds = 60;
// A client follows its objects with one wait at a time, a few at most.
inline constexpr size_t kMaxSessionWaits = 16;
// Each pending wait keeps a connection of the endpoint open.
inline constexpr size_t kMaxWaits = 256;
inline constexpr size_t kMaxSessionFilters = 4096;
inline constexpr size_t kMaxSessionFollowed = 65536;

// Whether the call is for the collector or one of its filters.
bool IsCollectorCall(const SoapCall& call);

// The runtime's descriptor of the call's method (for the call validators),
// or null for a method the collector does not have.
const ManagedMethod* CollectorMethod(const SoapCall& call);

// The answer text (a SOAP response or fault) and its HTTP status.
using CollectorAnswer = std::function<void(std::string text, int httpStatus)>;

// Serves one call of session. REQUIRES: IsCollectorCall(call), and the call
// let through by the endpoint's validators.
void ServeCollectorCall(const SoapCall& call, Session* session, const Soap::Resolver& resolve, CollectorAnswer answer);

// Releases what the collector keeps for the session (see the contract).
// Installed as a session-end listener at the collector's first call.
void ReleaseCollectorSession(const std::string& sessionId);

} // namespace Zulat::Core
