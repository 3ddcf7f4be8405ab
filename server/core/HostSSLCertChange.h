// HostSSLCertChange: the notice that the host's TLS identity (certificate and
// key files) may have changed, posted when tavd receives SIGHUP.
//
// Whoever caches a TLS context built from the host identity subscribes and
// drops its cache, so that the next use reloads the files. Subscribers run on
// the posting thread (the signal thread), one after another, in the order
// they subscribed; they must not block for long. Subscribe and Post may be
// called from any thread.
#pragma once

#include <functional>

namespace TavServer {
namespace HostSSLCertChange {

// Returns a token for Unsubscribe.
int Subscribe(std::function<void()> onChange);
void Unsubscribe(int token);

// Runs every subscriber once. Returns how many ran.
int Post();

} // namespace HostSSLCertChange
} // namespace TavServer
