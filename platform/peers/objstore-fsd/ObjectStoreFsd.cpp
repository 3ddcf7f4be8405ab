// Simulator of the host's object-store file-system daemon.
//
// Listens on a unix-domain stream socket and answers one fixed 458-byte
// request record per connection with the same record, its status word
// overwritten. Operation 1 deletes a namespace object: the folder or file
// <root>/<container hex>/<name> (or <object uuid> when the request names the
// object by uuid). Offsets of the record (little-endian, packed):
//   0 header word (1), 4 operation / status, 8 object uuid text (128),
//   136 name (128), 264 provider (8), 272 container uuid (16),
//   312 requester (128), 449 extra length (8), 457 force (1).
//
// With --volumes DIR it deletes, instead, the top-level entry of a datastore
// folder that the object-store stand-ins present as object storage
// (platform/trus/ObjectStoreVolumes.h): DIR/<provider>:<container in the
// 16-16 form>/<entry>, the entry named by the request's name or uuid text,
// or the one whose stand-in object uuid is that text.
//
// Usage: objstore-fsd [--socket PATH] [--root DIR | --volumes DIR]
//                     [--record FILE] [--status N] [--reply-extra N]
//                     [--close-mid-reply] [--silent]
//   --socket          socket path (default "QBFSD_IPC" in the working folder)
//   --record          append every request (record and extra data) to FILE
//   --status          answer every request with status N (decimal or 0x)
//   --reply-extra     follow every reply with N bytes of extra data
//   --close-mid-reply send half of the reply, then close
//   --silent          read the request and never answer
// Prints "ready" on stdout once it listens; ends on SIGTERM or SIGINT and
// removes its socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/helpers/UnixSocketAddress.h"
#include "platform/trus/ObjectStoreVolumes.h"

namespace {

constexpr size_t kRecord = 458;
constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 0x0bad0001;
constexpr uint32_t kAlreadyGone = 0x0bad0005;
constexpr uint32_t kNotSupported = 0x0bad0007;
constexpr uint32_t kBadRequest = 0x0bad0008;

volatile sig_atomic_t gStop = 0;
int gListen = -1;

void OnSignal(int)
{
   gStop = 1;
   if (gListen >= 0)
      ::shutdown(gListen, SHUT_RDWR);
}

struct Options {
   std::string socket = "QBFSD_IPC";
   std::string root;
   std::string volumes;
   std::string record;
   bool fixedStatus = false;
   uint32_t status = 0;
   uint64_t replyExtra = 0;
   bool closeMidReply = false;
   bool silent = false;
};

bool ReadAll(int fd, uint8_t* p, size_t n)
{
   while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR)
         continue;
      if (r <= 0)
         return false;
      p += r;
      n -= static_cast<size_t>(r);
   }
   return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n)
{
   while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR)
         continue;
      if (w <= 0)
         return false;
      p += w;
      n -= static_cast<size_t>(w);
   }
   return true;
}

uint32_t Get32(const uint8_t* p)
{
   uint32_t v;
   std::memcpy(&v, p, 4);
   return v;
}
uint64_t Get64(const uint8_t* p)
{
   uint64_t v;
   std::memcpy(&v, p, 8);
   return v;
}

std::string Text(const uint8_t* p, size_t max)
{
   size_t n = 0;
   while (n < max && p[n] != 0)
      ++n;
   return std::string(reinterpret_cast<const char*>(p), n);
}

// A name that could leave the container's folder is refused.
bool SafeName(const std::string& s) { return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos; }

// The entry of a presented datastore's folder that the request names.
uint32_t DeleteVolumeObject(const Options& o, const uint8_t* rec)
{
   std::string provider = Text(rec + 264, 8);
   if (provider != "qarn" && provider != "nbox")
      return kBadRequest;
   std::string uuid = Text(rec + 8, 128);
   std::string target = uuid.empty() ? Text(rec + 136, 128) : uuid;
   if (!SafeName(target))
      return kBadRequest;
   std::filesystem::path folder =
      std::filesystem::path(o.volumes) / (provider + ":" + TrusVolumes::SixteenSixteen(rec + 272));
   std::filesystem::path p = folder / target;
   std::error_code ec;
   if (!std::filesystem::exists(p, ec)) {
      p.clear();
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
         uint8_t id[16];
         TrusVolumes::ObjectUuid(it->path().filename().string(), id);
         if (TrusVolumes::CanonicalUuid(id) == target) {
            p = it->path();
            break;
         }
      }
   }
   if (p.empty())
      return rec[457] ? kAlreadyGone : kNotFound;
   std::filesystem::remove_all(p, ec);
   return ec ? kBadRequest : kOk;
}

uint32_t DeleteObject(const Options& o, const uint8_t* rec)
{
   if (!o.volumes.empty())
      return DeleteVolumeObject(o, rec);
   if (o.root.empty())
      return kNotSupported;
   char hex[33];
   for (int i = 0; i < 16; ++i)
      std::snprintf(hex + 2 * i, 3, "%02x", rec[272 + i]);
   std::string uuid = Text(rec + 8, 128);
   std::string name = Text(rec + 136, 128);
   std::string target = uuid.empty() ? name : uuid;
   if (!SafeName(target))
      return kBadRequest;
   std::filesystem::path p = std::filesystem::path(o.root) / hex / target;
   std::error_code ec;
   if (!std::filesystem::exists(p, ec))
      return rec[457] ? kAlreadyGone : kNotFound;
   std::filesystem::remove_all(p, ec);
   return ec ? kBadRequest : kOk;
}

void Serve(const Options& o, int fd)
{
   uint8_t rec[kRecord];
   if (!ReadAll(fd, rec, kRecord))
      return;
   uint64_t extraLen = Get64(rec + 449);
   std::vector<uint8_t> extra;
   // Bounded: a simulator has no use for more.
   if (extraLen > (64u << 20))
      return;
   extra.resize(extraLen);
   if (extraLen && !ReadAll(fd, extra.data(), extraLen))
      return;
   if (!o.record.empty()) {
      std::ofstream out(o.record, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(rec), kRecord);
      out.write(reinterpret_cast<const char*>(extra.data()), static_cast<std::streamsize>(extra.size()));
   }
   if (o.silent) {
      uint8_t b;
      while (::recv(fd, &b, 1, 0) > 0) {}
      return;
   }
   uint32_t status;
   if (o.fixedStatus) {
      status = o.status;
   } else if (Get32(rec) != 1) {
      status = kBadRequest;
   } else if (Get32(rec + 4) == 1) {
      status = DeleteObject(o, rec);
   } else {
      status = kNotSupported;
   }
   std::memcpy(rec + 4, &status, 4);
   std::memcpy(rec + 449, &o.replyExtra, 8);
   if (o.closeMidReply) {
      WriteAll(fd, rec, kRecord / 2);
      return;
   }
   if (!WriteAll(fd, rec, kRecord))
      return;
   std::vector<uint8_t> tail(o.replyExtra, 0x5a);
   if (!tail.empty())
      WriteAll(fd, tail.data(), tail.size());
}

} // namespace

int main(int argc, char** argv)
{
   Options o;
   for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
         if (i + 1 >= argc) {
            std::fprintf(stderr, "objstore-fsd: %s needs a value\n", a.c_str());
            std::exit(2);
         }
         return argv[++i];
      };
      if (a == "--socket") {
         o.socket = value();
      } else if (a == "--root") {
         o.root = value();
      } else if (a == "--volumes") {
         o.volumes = value();
      } else if (a == "--record") {
         o.record = value();
      } else if (a == "--status") {
         o.fixedStatus = true;
         o.status = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
      } else if (a == "--reply-extra") {
         o.replyExtra = std::strtoull(value().c_str(), nullptr, 0);
      } else if (a == "--close-mid-reply") {
         o.closeMidReply = true;
      } else if (a == "--silent") {
         o.silent = true;
      } else {
         std::fprintf(stderr, "objstore-fsd: unknown argument %s\n", a.c_str());
         return 2;
      }
   }

   struct sigaction sa;
   std::memset(&sa, 0, sizeof sa);
   sa.sa_handler = OnSignal;
   sigaction(SIGTERM, &sa, nullptr);
   sigaction(SIGINT, &sa, nullptr);
   signal(SIGPIPE, SIG_IGN);

   struct sockaddr_un addr;
   std::string problem;
   if (Plat::MakeUnixSocketAddress(o.socket, addr, &problem) != 0) {
      std::fprintf(stderr, "objstore-fsd: %s\n", problem.c_str());
      return 1;
   }
   gListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (gListen < 0) {
      std::perror("objstore-fsd: socket");
      return 1;
   }
   ::unlink(o.socket.c_str());
   if (::bind(gListen, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(gListen, 16) != 0) {
      std::perror("objstore-fsd: bind");
      return 1;
   }
   std::printf("ready\n");
   std::fflush(stdout);

   while (!gStop) {
      int c = ::accept4(gListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
         if (errno == EINTR || gStop)
            continue;
         if (errno == EINVAL)
            break; // shut down by the signal handler
         std::perror("objstore-fsd: accept");
         continue;
      }
      Serve(o, c);
      ::close(c);
   }
   ::close(gListen);
   ::unlink(o.socket.c_str());
   return 0;
}
