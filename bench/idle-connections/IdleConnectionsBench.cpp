// What an idle connection costs a started tavd-bin: TAVD_BENCH_CONNECTIONS
// (default 1000) loopback connections to its plain data-path port that send
// nothing, then the same connections after their 16-byte handshake, with the
// server's resident memory (VmRSS) read before and after each step. The
// connections are closed and the memory read once more, to see what is
// given back. Last, as many connections each announce a request of the
// largest body a command may have and send half of it (what a hostile or
// broken peer can make the server hold), and are closed again.
//
// With TAVD_BENCH_TLS=1 the connections are made to the TLS port and each
// completes its TLS handshake (offering OpenSSL's default groups, X25519
// first) before the wire handshake.
//
// Reference: a budget of 16 KiB per idle connection. Prints the KiB per
// connection of each step and, as its last line,
// "ratio idle: X handshaken: Y" (KiB per connection over the budget).
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/TavWireFormat.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"

using namespace TavTest;

namespace {

constexpr double kBudgetKiB = 16;

int Connect(int port)
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      throw std::runtime_error("socket failed");
   }
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(static_cast<uint16_t>(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
   }
   timeval tv{20, 0};
   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
   return fd;
}

// The TLS session of a connection, when TAVD_BENCH_TLS is set.
SSL_CTX* gTls = nullptr;
std::vector<SSL*> gSessions;

SSL* SessionOf(int fd)
{
   return static_cast<size_t>(fd) < gSessions.size() ? gSessions[static_cast<size_t>(fd)] : nullptr;
}

int ConnectMaybeTls(int port)
{
   int fd = Connect(port);
   if (gTls != nullptr) {
      SSL* ssl = SSL_new(gTls);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
         throw std::runtime_error("TLS handshake failed");
      }
      if (gSessions.size() <= static_cast<size_t>(fd)) {
         gSessions.resize(static_cast<size_t>(fd) + 1, nullptr);
      }
      gSessions[static_cast<size_t>(fd)] = ssl;
   }
   return fd;
}

bool WriteAll(int fd, const void* data, size_t len)
{
   if (SSL* ssl = SessionOf(fd)) {
      return SSL_write(ssl, data, static_cast<int>(len)) == static_cast<int>(len);
   }
   return ::write(fd, data, len) == static_cast<ssize_t>(len);
}

bool Handshake(int fd)
{
   TavWireHandshakeRequest h{TavWire::kProtocolMagic, TavWire::kMajorVersion,
                             (TavWire::kSubVersion << 24) | TavWire::kMinorVersion};
   if (!WriteAll(fd, &h, sizeof(h))) {
      return false;
   }
   TavWireHandshakeResponse r{};
   size_t got = 0;
   while (got < sizeof(r)) {
      SSL* ssl = SessionOf(fd);
      ssize_t n = ssl != nullptr ? SSL_read(ssl, reinterpret_cast<char*>(&r) + got, static_cast<int>(sizeof(r) - got))
                                 : ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof(r) - got);
      if (n <= 0) {
         return false;
      }
      got += static_cast<size_t>(n);
   }
   return r.result == 0;
}

void CloseConnection(int fd)
{
   if (SSL* ssl = SessionOf(fd)) {
      SSL_free(ssl);
      gSessions[static_cast<size_t>(fd)] = nullptr;
   }
   ::close(fd);
}

// The server's resident memory once it has settled (two equal readings
// 200 ms apart, or the last of ten), read first after the server's heap trim
// that follows a burst of connections (a second after it).
uint64_t Settled(const TavdProcess& tavd)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(1500));
   uint64_t last = tavd.ResidentBytes();
   for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      uint64_t now = tavd.ResidentBytes();
      if (now == last) {
         break;
      }
      last = now;
   }
   return last;
}

double KiBPer(uint64_t after, uint64_t before, size_t n)
{
   return (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / static_cast<double>(n);
}

} // namespace

int main()
{
   const char* env = std::getenv("TAVD_BENCH_CONNECTIONS");
   const size_t n = env != nullptr ? std::strtoul(env, nullptr, 10) : 1000;
   rlimit lim{};
   ::getrlimit(RLIMIT_NOFILE, &lim);
   lim.rlim_cur = lim.rlim_max;
   ::setrlimit(RLIMIT_NOFILE, &lim);
   // A server that drops a connection must not end the benchmark.
   std::signal(SIGPIPE, SIG_IGN);

   TempHostLayout host;
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   const int plainPort = FreeLocalPort();
   const int tlsPort = FreeLocalPort();
   const bool tls = std::getenv("TAVD_BENCH_TLS") != nullptr;
   if (tls) {
      gTls = SSL_CTX_new(TLS_client_method());
      // The groups OpenSSL offers by default, whatever this machine's OpenSSL
      // configuration prefers: the server keeps both key shares of the
      // handshake, and with P-384 (offered first by some configurations) a
      // connection costs about 3.5 KiB more than with X25519.
      if (SSL_CTX_set1_groups_list(gTls, "X25519:P-256:X448:P-521:P-384") != 1) {
         std::fprintf(stderr, "cannot set the client's groups\n");
         return 1;
      }
   }
   const int port = tls ? tlsPort : plainPort;
   TavdProcess tavd(host, {"--mdvport", std::to_string(plainPort), "--mdvsport", std::to_string(tlsPort)});
   if (!tavd.WaitForLog("Start-up complete.")) {
      std::fprintf(stderr, "tavd-bin did not start:\n%s\n", tavd.Stderr().c_str());
      return 1;
   }
   // One connection first, so that what every server pays once is not
   // counted per connection.
   int warm = ConnectMaybeTls(port);
   Handshake(warm);
   const uint64_t base = Settled(tavd);

   std::vector<int> fds;
   fds.reserve(n);
   for (size_t i = 0; i < n; ++i) {
      fds.push_back(ConnectMaybeTls(port));
   }
   const uint64_t idle = Settled(tavd);
   size_t ok = 0;
   for (int fd : fds) {
      ok += Handshake(fd) ? 1 : 0;
   }
   const uint64_t shaken = Settled(tavd);
   for (int fd : fds) {
      CloseConnection(fd);
   }
   CloseConnection(warm);
   const uint64_t closed = Settled(tavd);

   std::vector<int> partial;
   partial.reserve(n);
   for (size_t i = 0; i < n; ++i) {
      int fd = ConnectMaybeTls(port);
      Handshake(fd);
      TavWireHeader h{};
      h.length = TavWire::kMaxRequestLength;
      h.code = TAV_WIRE_PROTOCOL_GET_SERVER_STATE;
      std::vector<uint8_t> bytes(sizeof(h) + h.length / 2);
      std::memcpy(bytes.data(), &h, sizeof(h));
      (void)WriteAll(fd, bytes.data(), bytes.size());
      partial.push_back(fd);
   }
   const uint64_t halfSent = Settled(tavd);
   for (int fd : partial) {
      CloseConnection(fd);
   }
   const uint64_t afterPartial = Settled(tavd);

   const double idleKiB = KiBPer(idle, base, n);
   const double shakenKiB = KiBPer(shaken, base, n);
   std::printf("connections: %zu %s (%zu handshakes answered)\n", n, tls ? "TLS" : "plain", ok);
   std::printf("server resident: %.1f MiB before, %.1f MiB idle, %.1f MiB after handshakes, %.1f MiB after close\n",
               static_cast<double>(base) / 1048576.0, static_cast<double>(idle) / 1048576.0,
               static_cast<double>(shaken) / 1048576.0, static_cast<double>(closed) / 1048576.0);
   std::printf("per connection: %.1f KiB idle, %.1f KiB after the handshake (budget %.0f KiB)\n", idleKiB, shakenKiB,
               kBudgetKiB);
   std::printf("half-sent largest requests: %.1f KiB per connection, %.1f MiB after close\n",
               KiBPer(halfSent, closed, n), static_cast<double>(afterPartial) / 1048576.0);
   std::printf("ratio idle: %.2f handshaken: %.2f\n", idleKiB / kBudgetKiB, shakenKiB / kBudgetKiB);
   tavd.Signal(15);
   tavd.Wait();
   return ok == n ? 0 : 1;
}
