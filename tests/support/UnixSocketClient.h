// The client end of a unix stream socket, for tests that talk to a server's
// local endpoints byte by byte.
//
// Header only, so that unit tests and end-to-end tests share it without a
// library. Blocking calls on one thread; the caller closes the descriptor.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/helpers/UnixSocketAddress.h"

namespace TavTest {

// How long one read waits for the peer: long enough for a loaded machine,
// short enough that a peer that hangs fails the test instead of stalling it.
inline constexpr int kUnixReadTimeoutSeconds = 20;

// A socket connected to the endpoint at path, its reads bounded by
// kUnixReadTimeoutSeconds; -1 when nobody listens there or the path names no
// socket address.
inline int ConnectUnix(const std::string& path)
{
   sockaddr_un a;
   if (Plat::MakeUnixSocketAddress(path, a) != 0) {
      return -1;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   if (fd < 0) {
      return -1;
   }
   if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
   }
   timeval tv{kUnixReadTimeoutSeconds, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
   return fd;
}

// What the peer sends until it closes, n bytes arrived or a read times out.
inline std::string ReadUpTo(int fd, size_t n)
{
   std::string out;
   char buf[4096];
   while (out.size() < n) {
      ssize_t r = read(fd, buf, std::min(sizeof(buf), n - out.size()));
      if (r <= 0) {
         break;
      }
      out.append(buf, static_cast<size_t>(r));
   }
   return out;
}

} // namespace TavTest
