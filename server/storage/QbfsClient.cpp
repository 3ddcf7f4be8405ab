#include "server/storage/QbfsClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/helpers/UnixSocketAddress.h"
#include "server/core/OpIdUtil.h"
#include "server/storage/QbfsClientOptions.h"
#include "shared/HostLayout.h"

namespace TavServer {

namespace {

void CopyText(char* field, size_t fieldSize, size_t maxChars, const std::string& text)
{
   std::memset(field, 0, fieldSize);
   std::memcpy(field, text.data(), std::min(text.size(), maxChars));
}

constexpr uint32_t kQbfsStatusNoMoreEntries = 0x0BAD0003;
constexpr uint32_t kQbfsStatusAlreadyDone = 0x0BAD0005;

class SocketGuard {
public:
   explicit SocketGuard(int fd)
      : _fd(fd)
   {}
   ~SocketGuard() { ::close(_fd); }
   SocketGuard(const SocketGuard&) = delete;
   SocketGuard& operator=(const SocketGuard&) = delete;
   int Get() const { return _fd; }

private:
   int _fd;
};

} // namespace

std::string QbfsSocketPath()
{
   const std::string& root = TavShared::HostLayout::Root();
   return root.empty() ? std::string(kQbfsSocketName) : root + "/" + kQbfsSocketName;
}

TavError FormatQbfsIpcMessage(const std::string& containerId, uint32_t operation, const std::string& provider,
                              const std::string& name, const std::optional<std::string>& objectUuid, bool force,
                              QbfsIpcMessage& out)
{
   std::string cid = containerId.rfind("qarn:", 0) == 0 ? containerId.substr(5) : containerId;
   std::memset(&out, 0, sizeof out);
   out.header = 1;
   out.opStatus = operation;
   if (objectUuid) {
      CopyText(out.objectUuid, sizeof out.objectUuid, sizeof out.objectUuid - 1, *objectUuid);
   }
   CopyText(out.name, sizeof out.name, 63, name);
   CopyText(out.provider, sizeof out.provider, sizeof out.provider - 1, provider);
   std::string requester = GetLogContextOpId();
   if (requester.empty()) {
      requester = "tavd";
   }
   CopyText(out.requester, sizeof out.requester, sizeof out.requester, requester);

   uint8_t b[16];
   int n = std::sscanf(
      cid.c_str(), "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
      &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14],
      &b[15]);
   if (n != 16) {
      return TavError::New().Comment("Qarn UUID not in 16-16 format");
   }
   std::memcpy(out.containerUuid, b, sizeof b);
   out.force = force ? 1 : 0;
   return TavError::NONE;
}

TavError SendAll(int socket, const uint8_t* source, uint64_t length)
{
   if (source == nullptr || length == 0) {
      return TavError::New().Comment("Invalid null/empty buffer");
   }
   while (length > 0) {
      // A daemon that went away must give an error, not a SIGPIPE that ends
      // the server.
      ssize_t n = ::send(socket, source, length, MSG_NOSIGNAL);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return TavError::NewErrno(errno);
      }
      source += n;
      length -= static_cast<uint64_t>(n);
   }
   return TavError::NONE;
}

TavError ReceiveAll(int socket, uint8_t* destination, uint64_t length)
{
   if (destination == nullptr || length == 0) {
      return TavError::New().Comment("Invalid null/empty buffer");
   }
   while (length > 0) {
      ssize_t n = ::recv(socket, destination, length, 0);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return TavError::NewErrno(errno);
      }
      if (n == 0) {
         return TavError::NewErrno(ECONNRESET).Comment("QBFS died before we could receive complete response.");
      }
      destination += n;
      length -= static_cast<uint64_t>(n);
   }
   return TavError::NONE;
}

TavError QbfsIpcRequest(QbfsIpcMessage& message, const uint8_t* extraData)
{
   const unsigned int timeoutMs = TavConfigOpts::qbfsTimeoutMs();
   int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return TavError::NewErrno(errno).Comment("Opening socket for QBFS IPC request");
   }
   SocketGuard sock(fd);
   if (timeoutMs != 0) {
      struct timeval tv;
      tv.tv_sec = timeoutMs / 1000;
      tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
         return TavError::NewErrno(errno).Comment("Couldn't set socket options for QBFS IPC request");
      }
   }
   struct sockaddr_un addr;
   std::string problem;
   if (int refused = Plat::MakeUnixSocketAddress(QbfsSocketPath(), addr, &problem)) {
      return TavError::NewErrno(refused).Comment(problem).Comment("Couldn't connect to QBFS during QBFS IPC request");
   }
   int rc;
   do {
      rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
   } while (rc != 0 && errno == EINTR);
   if (rc != 0) {
      return TavError::NewErrno(errno).Comment("Couldn't connect to QBFS during QBFS IPC request");
   }

   TavError err = SendAll(fd, reinterpret_cast<const uint8_t*>(&message), sizeof message);
   if (err) {
      return err.Comment("QBFS IPC send failed.");
   }
   if (extraData != nullptr) {
      err = SendAll(fd, extraData, message.extraLength);
      if (err) {
         return err.Comment("QBFS IPC send of extra buffer failed.");
      }
   }
   err = ReceiveAll(fd, reinterpret_cast<uint8_t*>(&message), sizeof message);
   if (err) {
      return err.Comment("QBFS IPC recieve failed.");
   }
   // Read in pieces: the length comes from the daemon and sizes nothing here.
   uint64_t left = message.extraLength;
   std::vector<uint8_t> sink(left > 0 ? std::min<uint64_t>(left, 65536) : 0);
   while (left > 0) {
      uint64_t n = std::min<uint64_t>(left, sink.size());
      err = ReceiveAll(fd, sink.data(), n);
      if (err) {
         return err.Comment("QBFS IPC recieve of extra buffer failed.");
      }
      left -= n;
   }
   const uint32_t status = message.opStatus;
   if (status != 0 && status != kQbfsStatusNoMoreEntries && status != kQbfsStatusAlreadyDone) {
      return TavError::NewHvk(static_cast<HVK_ReturnStatus>(status)).Comment("QBFS IPC request failed.");
   }
   return TavError::NONE;
}

} // namespace TavServer
