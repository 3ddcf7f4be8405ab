/*
 * Finds out whether a bind may replace what lies at a path, by looking at the file first and, if
 * it is a socket, trying one connection to it. Each check that settles the answer returns at once,
 * so the connect is reached only with a socket whose path fits an address.
 */
#include "server/core/UnixSocketFile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/helpers/UnixSocketAddress.h"

namespace TavServer {

TavError CheckReplaceableUnixSocket(const std::string& path)
{
   struct stat st;
   // lstat does not follow a symbolic link, so a link is refused below as not a socket, even one
   // that points to a socket.
   if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? TavError::NONE : TavError::NewErrno(errno).Comment("While looking at '%1'", path);
   }
   if (!S_ISSOCK(st.st_mode)) {
      return TavError::NewErrno(EEXIST).Comment("'%1' exists and is not a socket", path);
   }
   sockaddr_un addr;
   std::string problem;
   if (int rc = Plat::MakeUnixSocketAddress(path, addr, &problem)) {
      return TavError::NewErrno(rc).Comment(problem);
   }
   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return TavError::NewErrno(errno).Comment("While opening a socket to probe '%1'", path);
   }
   const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
   // Saved before the close, which may overwrite errno.
   const int connectErrno = rc == 0 ? 0 : errno;
   ::close(fd);
   // Refused means nobody listens behind the file; ENOENT means the file vanished after the lstat.
   // Any other outcome, a successful connect included, keeps the path.
   if (connectErrno == ECONNREFUSED || connectErrno == ENOENT) {
      return TavError::NONE;
   }
   // A full backlog (EAGAIN) is a server that is alive.
   return TavError::NewErrno(connectErrno != 0 ? connectErrno : EADDRINUSE)
      .Comment("Another process is serving on '%1'", path);
}

} // namespace TavServer
