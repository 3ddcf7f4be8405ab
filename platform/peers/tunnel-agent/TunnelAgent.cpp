// tunnel-agent: a stand-in for the host's local tunnel agent, for tests and
// the demo.
//
// It listens on a unix-domain socket (by default
// $TAVD_HOST_ROOT/var/run/korvan/tavagent-http-tunnel), reads one HTTP/1.1
// CONNECT head per connection ("CONNECT host:port HTTP/1.1" with the
// x-korvan-group-id and x-korvan-certificate headers), connects to that
// numeric TCP endpoint (or to --target), answers "HTTP/1.1 200 Connection
// Established" and relays bytes both ways until either side closes. The real
// agent's authentication of the certificate is outside this stand-in: it only
// checks that both headers are present.
//
//   tunnel-agent [--socket PATH] [--target HOST:PORT] [--status CODE]
//
// --status answers every request with that status instead of relaying.
// Each request is logged on standard error with its target and group id
// (never the certificate). SIGTERM or SIGINT ends the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/helpers/HostRoot.h"
#include "platform/helpers/UnixSocketAddress.h"

namespace {

constexpr size_t kMaxHead = 64 * 1024;

struct Options {
   std::string socketPath;
   std::string target; // host:port overriding the requested endpoint
   int status = 200;
};

void Log(const std::string& line) { std::fprintf(stderr, "tunnel-agent: %s\n", line.c_str()); }

bool WriteAll(int fd, const char* p, size_t n)
{
   while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= size_t(w);
   }
   return true;
}

void Reply(int fd, int status, const char* reason)
{
   const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n\r\n";
   WriteAll(fd, text.data(), text.size());
}

// Splits "host:port" or "[v6]:port" into a numeric address; false for
// anything else.
bool ParseEndpoint(const std::string& text, sockaddr_storage& out, socklen_t& len)
{
   const size_t colon = text.rfind(':');
   if (colon == std::string::npos || colon + 1 >= text.size()) {
      return false;
   }
   std::string host = text.substr(0, colon);
   const std::string port = text.substr(colon + 1);
   if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
      return false;
   }
   const long p = std::strtol(port.c_str(), nullptr, 10);
   if (p < 1 || p > 65535) {
      return false;
   }
   std::memset(&out, 0, sizeof out);
   if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      auto* a = reinterpret_cast<sockaddr_in6*>(&out);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(uint16_t(p));
      len = sizeof *a;
      return ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
   }
   auto* a = reinterpret_cast<sockaddr_in*>(&out);
   a->sin_family = AF_INET;
   a->sin_port = htons(uint16_t(p));
   len = sizeof *a;
   return ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

std::string Header(const std::string& head, const std::string& name)
{
   size_t at = 0;
   while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
          head[at + name.size()] == ':') {
         size_t start = at + name.size() + 1;
         while (start < head.size() && head[start] == ' ') {
            ++start;
         }
         return head.substr(start, head.find("\r\n", start) - start);
      }
   }
   return "";
}

void Relay(int a, int b)
{
   pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
   char buf[65536];
   for (;;) {
      if (::poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      for (int i = 0; i < 2; ++i) {
         if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !WriteAll(fds[1 - i].fd, buf, size_t(n))) {
               return;
            }
         }
      }
   }
}

void Serve(int client, const Options& opt)
{
   std::string head;
   char c;
   while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, &c, 1, 0);
      if (n <= 0) {
         ::close(client);
         return;
      }
      head.push_back(c);
   }
   const size_t lineEnd = head.find("\r\n");
   const std::string line = head.substr(0, lineEnd);
   const std::string groupId = Header(head, "x-korvan-group-id");
   const bool hasCertificate = head.find("\r\nx-korvan-certificate:") != std::string::npos;
   if (head.size() >= kMaxHead || line.rfind("CONNECT ", 0) != 0 || line.size() < 18 ||
       line.compare(line.size() - 9, 9, " HTTP/1.1") != 0 || groupId.empty() || !hasCertificate) {
      Log("refused a malformed request");
      Reply(client, 400, "Bad Request");
      ::close(client);
      return;
   }
   const std::string requested = line.substr(8, line.size() - 17);
   Log("CONNECT " + requested + " for group " + groupId);
   if (opt.status != 200) {
      Reply(client, opt.status, "Refused");
      ::close(client);
      return;
   }
   sockaddr_storage addr;
   socklen_t len = 0;
   if (!ParseEndpoint(opt.target.empty() ? requested : opt.target, addr, len)) {
      Reply(client, 400, "Bad Request");
      ::close(client);
      return;
   }
   int server = ::socket(addr.ss_family, SOCK_STREAM, 0);
   if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      Log(std::string("cannot reach ") + requested + ": " + std::strerror(errno));
      Reply(client, 502, "Bad Gateway");
      if (server >= 0) {
         ::close(server);
      }
      ::close(client);
      return;
   }
   int one = 1;
   ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   Reply(client, 200, "Connection Established");
   Relay(client, server);
   ::close(server);
   ::close(client);
}

} // namespace

int main(int argc, char** argv)
{
   Options opt;
   opt.socketPath = Plat::HostPath("/var/run/korvan/tavagent-http-tunnel");
   for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--socket" && i + 1 < argc) {
         opt.socketPath = argv[++i];
      } else if (a == "--target" && i + 1 < argc) {
         opt.target = argv[++i];
      } else if (a == "--status" && i + 1 < argc) {
         opt.status = std::atoi(argv[++i]);
      } else {
         std::fprintf(stderr, "usage: %s [--socket PATH] [--target HOST:PORT] [--status CODE]\n", argv[0]);
         return 2;
      }
   }
   ::signal(SIGPIPE, SIG_IGN);
   sockaddr_un addr;
   std::string problem;
   if (Plat::MakeUnixSocketAddress(opt.socketPath, addr, &problem) != 0) {
      Log(problem);
      return 1;
   }
   int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
   ::unlink(opt.socketPath.c_str());
   if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      Log("cannot listen on " + opt.socketPath + ": " + std::strerror(errno));
      return 1;
   }
   // Only the host's own processes (the same user here) may ask for tunnels.
   ::chmod(opt.socketPath.c_str(), 0600);
   Log("listening on " + opt.socketPath);
   for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) {
         if (errno == EINTR) {
            continue;
         }
         Log(std::string("accept failed: ") + std::strerror(errno));
         return 1;
      }
      std::thread([client, opt] { Serve(client, opt); }).detach();
   }
}
