// RawWireClient: a blocking TCP client of a wire port on loopback, for the
// end-to-end tests and benchmarks that speak the protocol byte for byte.
//
// Threads: one sender and one reader may use it at once (the socket is
// full duplex); otherwise one thread at a time. Not copyable: it owns the
// socket.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <vector>

namespace TavTest {

class RawWireClient {
public:
   // Connects to 127.0.0.1:port with Nagle off. receiveTimeoutSec > 0
   // bounds every receive, so a server that does not answer fails the
   // caller instead of hanging it. A refused connection is tried again for
   // a few seconds: a running server closes and reopens its listeners when
   // its host's agent connects, which a slow machine can put after the
   // start-up. Throws std::runtime_error when the connection cannot be made.
   explicit RawWireClient(int port, int receiveTimeoutSec = 0);
   ~RawWireClient();
   RawWireClient(const RawWireClient&) = delete;
   RawWireClient& operator=(const RawWireClient&) = delete;

   // Sends all the bytes, in order; false when the socket failed.
   bool Send(const void* data, size_t length);
   // Sends the parts as gathered writes (empty parts allowed); false when
   // the socket failed.
   bool SendAll(std::vector<iovec> parts);
   // Reads exactly length bytes; false when the stream ended, failed or the
   // receive time-out passed first.
   bool Read(void* data, size_t length);
   // Whether the server closed the stream (one byte read, none there).
   bool Closed();
   // Makes the close at destruction a reset (SO_LINGER of 0), as a peer
   // that closes with unread bytes or a zero linger does.
   void ResetOnClose();

private:
   int _fd = -1;
};

} // namespace TavTest
