// TavTransportStatsProvider: where the running transport workflows publish
// their statistics views, by group id text.
//
// Until the transport statistics provider that serves them to the host is
// built, this is only the registry: it holds each registered view (and so
// its workflow, client and stream) until Unregister.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

#include "platform/kernix/Object.h"
#include "server/transport/TransportSync.h"

namespace TavTransport::TavTransportStatsProvider {

// Replaces an earlier view of the same key.
void Register(const std::string& key, Kernix::Ref<TransportStats> stats);
// Nothing for a key that is not registered.
void Unregister(const std::string& key);
bool IsRegistered(const std::string& key);

} // namespace TavTransport::TavTransportStatsProvider
