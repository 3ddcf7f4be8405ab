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
//  - A wait answers at once when changes are pending or maxWaitSeconds is 0,
//    else when the first change arrives, when maxWaitSeconds (at most
//    kMaxWaitSeconds; absent means that bound) pass, with no update set, or
//    when the session cancels its waits (Fault::RequestCanceled).
//  - Changes published between two answers are never lost: each answer
//    carries every change since the version it was asked with, the version
//    it gives is the next one to ask with.
//  - Values are read through the resolver on the thread that builds the
//    answer, never on the publishing thread; a property that cannot be read
//    is reported without a value.
//  - Serve calls answer exactly once: a wait on a thread of its own, every
//    other call before Serve returns. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/zulat/Remote.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/Soap.h"

namespace Zulat::Core {

inline constexpr int kMaxWaitSeconds = 60;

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

} // namespace Zulat::Core
