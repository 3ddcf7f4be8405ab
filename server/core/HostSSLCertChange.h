// HostSSLCertChange: the message that the host's TLS identity (certificate
// and key files) may have changed, posted on the channel "/tavd/HostManager"
// when tavd receives SIGHUP.
//
// Whoever caches a TLS context built from the host identity reads the
// channel and drops its cache when it sees this class, so that the next use
// reloads the files. Post may be called from any thread; synchronous readers
// run on the posting thread (the signal thread) and must not block for long.
#pragma once

#include "platform/kernix/Object.h"

namespace TavServer {

inline constexpr const char* kHostManagerChannel = "/tavd/HostManager";

class HostSSLCertChange : public Kernix::ObjectImpl {
public:
   // Makes one message and posts it on kHostManagerChannel.
   static void Post();

   int reserved = 0;
};

} // namespace TavServer
