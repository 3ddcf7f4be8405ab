/*
 * Passes an open descriptor to another local process over a Unix stream socket. The public
 * function owns the temporary socket and closes it on success and failure alike, while the helper
 * connects, checks who is listening, sends the descriptor and waits for an answer. The credential
 * check must stay ahead of the send, because a descriptor cannot be recalled once the peer has it.
 */
#include "server/core/SocketHandoff.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/helpers/UnixSocketAddress.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

namespace TavServer {

std::string LocalAgentSocketPath() { return TavShared::HostLayout::RunDir() + "/tav-agent-fd-tunnel"; }

namespace {
TavError Handoff(int sock, int fd, const std::string& path)
{
   sockaddr_un addr;
   std::string problem;
   if (int rc = Plat::MakeUnixSocketAddress(path, addr, &problem)) {
      return TavError::NewErrno(rc).Comment(problem).Comment("While connecting.");
   }
   if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      TavError err = TavError::NewErrno(errno);
      err.Comment("While connecting.");
      return err;
   }
   ucred cred{};
   socklen_t len = sizeof(cred);
   // The kernel supplies these credentials, so the peer cannot choose them by what it writes.
   if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      TavError err = TavError::NewErrno(errno);
      err.Comment("While trying to get socket credentials.");
      return err;
   }
   // Both IDs must be 0: user 0 with group 5 is refused with EPERM, before anything has been sent.
   if (cred.uid != 0 || cred.gid != 0) {
      TavError err = TavError::NewErrno(EPERM);
      err.Comment(
         "Unauthorized user ID %1 and group ID %2 found on the tav-agent socket connection! Rejecting connection!",
         cred.uid, cred.gid);
      err.PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING);
      return err;
   }
   // A stream socket needs at least one byte of ordinary data to carry a descriptor, and this word
   // is that data. It goes out as 8 bytes in host byte order.
   uint64_t word = 100;
   iovec iov{&word, sizeof(word)};
   // CMSG_SPACE includes trailing padding and sizes the buffer, while CMSG_LEN below excludes it.
   // On 64-bit Linux that gives 24 and 20 bytes for one int.
   alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
   std::memset(control, 0, sizeof(control));
   msghdr msg{};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof(control);
   cmsghdr* c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
   // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here instead of a SIGPIPE for
   // the whole process.
   ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
   if (sent < 0) {
      TavError err = TavError::NewErrno(errno);
      err.Comment("While sending FD message");
      return err;
   }
   if (sent == 0) {
      TavError err = TavError::NewErrno(ECONNRESET);
      err.Comment("Connection terminated early.");
      return err;
   }
   char ack;
   ssize_t got = recv(sock, &ack, 1, 0);
   // The descriptor has already been sent, so a missing answer does not turn the handoff into a
   // failure. The value of the byte is not examined.
   if (got != 1) {
      TavError err = TavError::NewErrno(got < 0 ? errno : ECONNRESET);
      err.Comment("While waiting for client.");
      err.Comment("Ignored");
      err.PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_INFO);
   }
   return TavError::NONE;
}
} // namespace

TavError SendSocketToLocalAgent(int fd, const std::string& path)
{
   int sock = socket(AF_UNIX, SOCK_STREAM, 0);
   TavError err;
   if (sock < 0) {
      err = TavError::NewErrno(errno);
      err.Comment("While opening unix socket.");
   } else {
      err = Handoff(sock, fd, path);
      close(sock);
   }
   if (err)
      err.Comment("On sending FD to tav-agent");
   return err;
}

} // namespace TavServer
