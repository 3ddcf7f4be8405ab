#include "platform/uqtransport/UqTransportBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/helpers/HostRoot.h"
#include "platform/helpers/UnixSocketAddress.h"
#include "platform/uqtransport/UqTransport.h"

namespace UqTransportBridge {

namespace {

constexpr int kPollMs = 100;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WritePairs(Writer& w, const std::vector<std::pair<std::string, std::string>>& pairs)
{
   w.StartArray();
   for (const auto& [key, value] : pairs) {
      w.StartArray();
      w.String(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
      w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
      w.EndArray();
   }
   w.EndArray();
}

bool ReadPairs(const rapidjson::Value& v, std::vector<std::pair<std::string, std::string>>& out)
{
   if (!v.IsArray())
      return false;
   for (const auto& p : v.GetArray()) {
      if (!p.IsArray() || p.Size() != 2 || !p[0].IsString() || !p[1].IsString())
         return false;
      out.emplace_back(std::string(p[0].GetString(), p[0].GetStringLength()),
                       std::string(p[1].GetString(), p[1].GetStringLength()));
   }
   return true;
}

std::string Text(const rapidjson::Value& object, const char* name)
{
   return object.HasMember(name) && object[name].IsString() ? object[name].GetString() : std::string();
}

bool WriteAll(int fd, const std::string& text)
{
   size_t done = 0;
   while (done < text.size()) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
         return false;
      done += static_cast<size_t>(n);
   }
   return true;
}

// Reads what is there; false at the end of the stream or on an error.
bool ReadSome(int fd, std::string& buffer)
{
   char chunk[4096];
   const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
   if (n <= 0)
      return false;
   buffer.append(chunk, static_cast<size_t>(n));
   return true;
}

bool Readable(int fd, int timeoutMs)
{
   pollfd p{fd, POLLIN, 0};
   return ::poll(&p, 1, timeoutMs) > 0;
}

// One sync's progress line: {"progress": percent}.
std::string ProgressToJson(uint32_t percent)
{
   rapidjson::StringBuffer buffer;
   Writer w(buffer);
   w.StartObject();
   w.Key("progress");
   w.Uint(percent);
   w.EndObject();
   return buffer.GetString();
}

// True for a progress line, with its percent: at most 100, and 0 for a
// figure that is not a percentage.
bool ProgressFromJson(const std::string& text, uint32_t& percent)
{
   rapidjson::Document doc;
   doc.Parse(text.c_str(), text.size());
   if (doc.HasParseError() || !doc.IsObject() || doc.HasMember("status") || !doc.HasMember("progress"))
      return false;
   percent = doc["progress"].IsUint() ? std::min<uint32_t>(doc["progress"].GetUint(), 100) : 0;
   return true;
}

// ---- the library's side ----

struct Server {
   std::string provider;
   std::string path;
   int listenFd = -1;
   std::atomic<bool> stop{false};
   std::thread acceptor;
   std::mutex lock;
   std::vector<std::thread> connections; // under lock
};

std::mutex gServersLock;
std::map<std::string, std::unique_ptr<Server>>& Servers()
{
   static std::map<std::string, std::unique_ptr<Server>> servers;
   return servers;
}

Reply RunInProcess(Server& server, const Request& request, int fd)
{
   Reply reply;
   if (request.provider != server.provider)
      return reply;
   UqTransportMetadata* options = UqTransport_CreateMetadata();
   for (const auto& [key, value] : request.options)
      UqTransport_AddMetadataItem(options, key.c_str(), value.c_str());
   std::vector<UqTransportDriverDisk> disks;
   for (const Disk& d : request.disks) {
      UqTransportDriverDisk disk{};
      UqUuid_FromString(d.diskKey.c_str(), &disk.diskKey);
      disk.diskId = d.diskId.c_str();
      disk.imagePath = d.imagePath.c_str();
      disk.extentSize = d.extentSize;
      disk.readDelayMs = d.readDelayMs;
      disk.changed = d.allChanged ? nullptr : d.changed.data();
      disk.changedCount = d.changed.size();
      if (!d.allChanged && d.changed.empty()) {
         // An empty change list still means "nothing changed", not "all".
         static const uint64_t none = 0;
         disk.changed = &none;
         disk.changedCount = 0;
      }
      disks.push_back(disk);
   }
   UqTransportDriverSync sync{};
   sync.providerName = request.provider.c_str();
   sync.syncType = request.syncType;
   UqUuid_FromString(request.pe.c_str(), &sync.pe);
   sync.options = options;
   sync.disks = disks.data();
   sync.diskCount = disks.size();
   UqSyncData* running = UqTransportDriver_StartSync(&sync);
   UqTransport_DestroyMetadata(options);
   if (!running)
      return reply;
   bool cancelled = false;
   std::string incoming;
   int status = 2;
   uint32_t sent = 0;
   while (!UqTransportDriver_WaitComplete(running, kPollMs, &status)) {
      // The daemon shows the figure as its task's progress: it only rises
      // and stops at 100, whatever the provider reports.
      const uint32_t percent = std::min<uint32_t>(UqTransportDriver_GetProgress(running), 100);
      if (percent > sent && WriteAll(fd, ProgressToJson(percent) + "\n"))
         sent = percent;
      if (cancelled)
         continue;
      bool cancel = server.stop.load();
      if (!cancel && Readable(fd, 0))
         cancel = !ReadSome(fd, incoming) || incoming.find("cancel") != std::string::npos;
      if (cancel) {
         cancelled = true;
         UqTransportDriver_CancelSync(running, 0);
      }
   }
   reply.status = status;
   if (const UqTransportMetadata* results = UqTransportDriver_GetResults(running)) {
      for (UqTransportMetadataIterator it = UqTransportMetadata_Begin(results); !UqTransportMetadata_IsEnd(&it);
           UqTransportMetadata_Next(&it))
         reply.results.emplace_back(UqTransportMetadata_GetKey(&it), UqTransportMetadata_GetValue(&it));
   }
   UqTransportDriver_Release(running);
   return reply;
}

void Serve(Server& server, int fd)
{
   std::string line;
   while (line.find('\n') == std::string::npos) {
      if (server.stop.load()) {
         ::close(fd);
         return;
      }
      if (Readable(fd, kPollMs) && !ReadSome(fd, line)) {
         ::close(fd);
         return;
      }
   }
   Request request;
   Reply reply;
   if (RequestFromJson(line.substr(0, line.find('\n')), request))
      reply = RunInProcess(server, request, fd);
   WriteAll(fd, ReplyToJson(reply) + "\n");
   ::close(fd);
}

void Accept(Server& server)
{
   while (!server.stop.load()) {
      if (!Readable(server.listenFd, kPollMs))
         continue;
      const int fd = ::accept(server.listenFd, nullptr, nullptr);
      if (fd < 0)
         continue;
      std::lock_guard<std::mutex> g(server.lock);
      server.connections.emplace_back([&server, fd] { Serve(server, fd); });
   }
}

} // namespace

std::string SocketPath(const std::string& runDir, const std::string& provider)
{
   return runDir + "/uqtransport-" + provider;
}

std::string RequestToJson(const Request& request)
{
   rapidjson::StringBuffer buffer;
   Writer w(buffer);
   w.StartObject();
   w.Key("provider");
   w.String(request.provider.c_str());
   w.Key("syncType");
   w.Uint(request.syncType);
   w.Key("pe");
   w.String(request.pe.c_str());
   w.Key("options");
   WritePairs(w, request.options);
   w.Key("disks");
   w.StartArray();
   for (const Disk& d : request.disks) {
      w.StartObject();
      w.Key("diskKey");
      w.String(d.diskKey.c_str());
      w.Key("diskId");
      w.String(d.diskId.c_str());
      w.Key("imagePath");
      w.String(d.imagePath.c_str());
      w.Key("extentSize");
      w.Uint64(d.extentSize);
      if (d.readDelayMs != 0) {
         w.Key("readDelayMs");
         w.Uint(d.readDelayMs);
      }
      if (!d.allChanged) {
         w.Key("changed");
         w.StartArray();
         for (uint64_t e : d.changed)
            w.Uint64(e);
         w.EndArray();
      }
      w.EndObject();
   }
   w.EndArray();
   w.EndObject();
   return buffer.GetString();
}

bool RequestFromJson(const std::string& text, Request& out)
{
   rapidjson::Document doc;
   doc.Parse(text.c_str(), text.size());
   if (doc.HasParseError() || !doc.IsObject())
      return false;
   out.provider = Text(doc, "provider");
   out.syncType = doc.HasMember("syncType") && doc["syncType"].IsUint() ? doc["syncType"].GetUint() : 0;
   out.pe = Text(doc, "pe");
   if (doc.HasMember("options") && !ReadPairs(doc["options"], out.options))
      return false;
   if (doc.HasMember("disks")) {
      if (!doc["disks"].IsArray())
         return false;
      for (const auto& d : doc["disks"].GetArray()) {
         if (!d.IsObject())
            return false;
         Disk disk;
         disk.diskKey = Text(d, "diskKey");
         disk.diskId = Text(d, "diskId");
         disk.imagePath = Text(d, "imagePath");
         disk.extentSize = d.HasMember("extentSize") && d["extentSize"].IsUint64() ? d["extentSize"].GetUint64() : 0;
         disk.readDelayMs = d.HasMember("readDelayMs") && d["readDelayMs"].IsUint() ? d["readDelayMs"].GetUint() : 0;
         if (d.HasMember("changed") && d["changed"].IsArray()) {
            disk.allChanged = false;
            for (const auto& e : d["changed"].GetArray()) {
               if (e.IsUint64())
                  disk.changed.push_back(e.GetUint64());
            }
         }
         out.disks.push_back(std::move(disk));
      }
   }
   return true;
}

std::string ReplyToJson(const Reply& reply)
{
   rapidjson::StringBuffer buffer;
   Writer w(buffer);
   w.StartObject();
   w.Key("status");
   w.Int(reply.status);
   w.Key("results");
   WritePairs(w, reply.results);
   w.EndObject();
   return buffer.GetString();
}

bool ReplyFromJson(const std::string& text, Reply& out)
{
   rapidjson::Document doc;
   doc.Parse(text.c_str(), text.size());
   if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("status") || !doc["status"].IsInt())
      return false;
   out.status = doc["status"].GetInt();
   out.results.clear();
   return !doc.HasMember("results") || ReadPairs(doc["results"], out.results);
}

bool RunSync(const std::string& socketPath, const Request& request, const std::function<bool()>& cancelled, Reply& out,
             const std::function<void(uint32_t)>& progress)
{
   sockaddr_un addr;
   if (Plat::MakeUnixSocketAddress(socketPath, addr) != 0)
      return false;
   const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
      return false;
   if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
       !WriteAll(fd, RequestToJson(request) + "\n")) {
      ::close(fd);
      return false;
   }
   std::string incoming;
   std::string reply;
   bool sentCancel = false;
   bool done = false;
   uint32_t shown = 0;
   while (!done) {
      if (!sentCancel && cancelled && cancelled()) {
         sentCancel = true;
         WriteAll(fd, "cancel\n");
      }
      if (!Readable(fd, kPollMs))
         continue;
      if (!ReadSome(fd, incoming))
         break;
      // Progress lines come before the answer, which is the first line that
      // is not one.
      for (size_t end = incoming.find('\n'); !done && end != std::string::npos; end = incoming.find('\n')) {
         std::string line = incoming.substr(0, end);
         incoming.erase(0, end + 1);
         uint32_t percent = 0;
         if (!ProgressFromJson(line, percent)) {
            reply = std::move(line);
            done = true;
         } else if (percent > shown) {
            shown = percent;
            if (progress)
               progress(percent);
         }
      }
   }
   ::close(fd);
   return done && ReplyFromJson(reply, out);
}

void StartServing(const std::string& provider)
{
   auto server = std::make_unique<Server>();
   server->provider = provider;
   const std::string runDir = Plat::HostPath("/var/run/korvan");
   struct stat st {};
   if (::stat(runDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return;
   server->path = SocketPath(runDir, provider);
   sockaddr_un addr;
   if (Plat::MakeUnixSocketAddress(server->path, addr) != 0)
      return;
   server->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (server->listenFd < 0)
      return;
   ::unlink(server->path.c_str());
   if (::bind(server->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
       ::listen(server->listenFd, 16) != 0) {
      ::close(server->listenFd);
      return;
   }
   Server* s = server.get();
   server->acceptor = std::thread([s] { Accept(*s); });
   std::lock_guard<std::mutex> g(gServersLock);
   Servers()[provider] = std::move(server);
}

void StopServing(const std::string& provider)
{
   std::unique_ptr<Server> server;
   {
      std::lock_guard<std::mutex> g(gServersLock);
      auto it = Servers().find(provider);
      if (it == Servers().end())
         return;
      server = std::move(it->second);
      Servers().erase(it);
   }
   server->stop = true;
   server->acceptor.join();
   std::vector<std::thread> connections;
   {
      std::lock_guard<std::mutex> g(server->lock);
      connections.swap(server->connections);
   }
   for (std::thread& t : connections)
      t.join();
   ::close(server->listenFd);
   ::unlink(server->path.c_str());
}

} // namespace UqTransportBridge
