/*
 * Moves exact byte counts over one blocking TCP socket: the constructor connects it, sending and
 * reading loop over partial transfers, and the destructor closes it. An error, a time-out and an
 * end of stream all give the caller the same result, and after a failed call part of the bytes may
 * already have been moved.
 */
#include "tests/support/RawWireClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace TavTest {

RawWireClient::RawWireClient(int port, int receiveTimeoutSec)
{
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(static_cast<uint16_t>(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (true) {
      _fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (_fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
         break;
      }
      // Saved first, because close may overwrite errno.
      const int error = errno;
      if (_fd >= 0) {
         ::close(_fd);
      }
      // Only a refusal is tried again, with a new socket every 20 ms for about five seconds; other
      // errors throw at once.
      if (_fd < 0 || error != ECONNREFUSED || std::chrono::steady_clock::now() > until) {
         throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + std::strerror(error));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   if (receiveTimeoutSec > 0) {
      timeval tv{receiveTimeoutSec, 0};
      ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
   }
   int one = 1;
   ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

RawWireClient::~RawWireClient() { ::close(_fd); }

bool RawWireClient::Send(const void* data, size_t length) { return SendAll({{const_cast<void*>(data), length}}); }

// The parts are a copy, so moving their pointers and lengths forward leaves the caller's array as
// it was.
bool RawWireClient::SendAll(std::vector<iovec> parts)
{
   size_t i = 0;
   while (i < parts.size()) {
      // Empty parts are stepped over because a sendmsg of nothing but empty parts returns 0, which
      // counts as a failure below.
      if (parts[i].iov_len == 0) {
         ++i;
         continue;
      }
      msghdr m{};
      m.msg_iov = parts.data() + i;
      m.msg_iovlen = parts.size() - i;
      // A server that hung up must fail the caller, not kill it with SIGPIPE.
      ssize_t n = ::sendmsg(_fd, &m, MSG_NOSIGNAL);
      if (n <= 0) {
         return false;
      }
      size_t left = static_cast<size_t>(n);
      // With parts of 4 and 10 bytes and 6 sent, the first part is used up and the second now
      // starts 2 bytes further on with 8 left.
      while (left > 0 && i < parts.size()) {
         const size_t take = std::min(left, parts[i].iov_len);
         parts[i].iov_base = static_cast<uint8_t*>(parts[i].iov_base) + take;
         parts[i].iov_len -= take;
         left -= take;
         if (parts[i].iov_len == 0) {
            ++i;
         }
      }
   }
   return true;
}

bool RawWireClient::Read(void* data, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n = ::recv(_fd, static_cast<uint8_t*>(data) + done, length - done, 0);
      if (n <= 0) {
         return false;
      }
      done += static_cast<size_t>(n);
   }
   return true;
}

bool RawWireClient::Closed()
{
   // A byte that is there is consumed, so a later Read starts after it.
   uint8_t b;
   return ::recv(_fd, &b, 1, 0) <= 0;
}

void RawWireClient::ResetOnClose()
{
   // On, with zero seconds: close then drops data still unsent.
   struct linger zero {
      1, 0
   };
   ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
}

} // namespace TavTest
