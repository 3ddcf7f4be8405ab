#include "server/host/ProxyCtrl.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Http.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/core/BoostKernixSocketOptions.h"
#include "server/core/TavSrvOptions.h"
#include "server/host/ProxyCtrlOptions.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Logger = Kernix::Service::Logger;
using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

std::atomic<ProxyCtrl*> g_controller{nullptr};

// How long a PUT or a DELETE waits for the proxy.
constexpr uint64_t kRequestWaitUs = 5000000;
constexpr const char* kClusterName = "tavd-cluster";
// The CONNECT authority of the tunnel; the server's tunnel listener does not
// read it, so any host-and-port text serves.
constexpr const char* kTunnelAuthority = "tavd-datapath:443";

template <class... A>
void Log(int level, const char* fmt, const A&... args)
{
   Kernix::Service::Log(TavLogger::ProxyLog(), level, fmt, args...);
}

const char* KindName(bool secure) { return secure ? "Secure" : "Plaintext"; }

int32_t FirstPort(const std::vector<int32_t>& ports, bool secure)
{
   if (ports.empty()) {
      Log(Logger::LEVEL_ERROR, "No %1 port given; the proxy publishes no such listener.", KindName(secure));
      return 0;
   }
   if (ports.size() > 1) {
      Log(Logger::LEVEL_WARNING, "%1 ports given for the %2 listener; the proxy listens only on port %3.", ports.size(),
          KindName(secure), ports.front());
   }
   return ports.front();
}

std::string ConfigPath() { return Kernix::ASPrint(ProxyCtrl::kConfigPathFormat, ProxyCtrl::kConfigName); }

Kernix::Ref<Kernix::Http::UserAgent> ProxyAgent()
{
   Kernix::Ref<Kernix::Http::ConnectionSpec> spec =
      Kernix::Http::CreateTCPConnectionSpec(ProxyCtrl::kProxyHost, ProxyCtrl::kProxyPort, false, nullptr);
   return Kernix::Http::CreateHttpUserAgent(spec.get());
}

void SocketAddress(Writer& w, const std::string& address, int32_t port)
{
   w.StartObject();
   w.Key("socket_address");
   w.StartObject();
   w.Key("address");
   w.String(address.c_str());
   w.Key("port_value");
   w.Int(port);
   w.EndObject();
   w.EndObject();
}

void SocketOption(Writer& w, const char* description, int name, int64_t value)
{
   w.StartObject();
   w.Key("description");
   w.String(description);
   w.Key("level");
   w.Int(1);
   w.Key("name");
   w.Int(name);
   w.Key("int_value");
   w.Int64(value);
   w.EndObject();
}

void Header(Writer& w, const char* key, const char* value)
{
   w.StartObject();
   w.Key("header");
   w.StartObject();
   w.Key("key");
   w.String(key);
   w.Key("value");
   w.String(value);
   w.EndObject();
   w.EndObject();
}

void Listener(Writer& w, const char* name, int32_t port, bool tls, const std::vector<std::string>& addresses)
{
   w.StartObject();
   w.Key("name");
   w.String(name);
   if (ProxyCtrlOptions::proxyMaxDownstreamBufferBytes > 0) {
      w.Key("per_connection_buffer_limit_bytes");
      w.Int64(ProxyCtrlOptions::proxyMaxDownstreamBufferBytes);
   }
   w.Key("address");
   SocketAddress(w, addresses.front(), port);
   if (addresses.size() > 1) {
      w.Key("additional_addresses");
      w.StartArray();
      for (size_t i = 1; i < addresses.size(); ++i)
         SocketAddress(w, addresses[i], port);
      w.EndArray();
   }
   w.Key("socket_options");
   w.StartArray();
   SocketOption(w, "SO_SNDBUF", 7, int64_t{BoostKernixSocketOptions::mdvSndBufSizeKB} * 1024);
   SocketOption(w, "SO_RCVBUF", 8, int64_t{BoostKernixSocketOptions::mdvRcvBufSizeKB} * 1024);
   w.EndArray();

   w.Key("filter_chains");
   w.StartArray();
   w.StartObject();
   w.Key("filters");
   w.StartArray();
   if (TavSrvOptions::maxDatapathClientConnections > 0) {
      w.StartObject();
      w.Key("name");
      w.String("kproxyd.filters.network.connection_limit");
      w.Key("config");
      w.StartObject();
      w.Key("stat_prefix");
      w.String(name);
      w.Key("max_connections");
      w.Int(TavSrvOptions::maxDatapathClientConnections);
      w.EndObject();
      w.EndObject();
   }
   w.StartObject();
   w.Key("name");
   w.String("kproxyd.filters.network.tcp_proxy");
   w.Key("config");
   w.StartObject();
   w.Key("stat_prefix");
   w.String(name);
   w.Key("cluster");
   w.String(kClusterName);
   w.Key("tunneling_config");
   w.StartObject();
   w.Key("hostname");
   w.String(kTunnelAuthority);
   w.Key("headers_to_add");
   w.StartArray();
   Header(w, "x-forwarded-for", "%DOWNSTREAM_REMOTE_ADDRESS_WITHOUT_PORT%");
   Header(w, "x-korvan-remote-port", "%DOWNSTREAM_REMOTE_PORT%");
   Header(w, "x-korvan-client-tls-version", "%DOWNSTREAM_TLS_VERSION%");
   w.EndArray();
   w.EndObject();
   w.EndObject();
   w.EndObject();
   w.EndArray();
   if (tls) {
      w.Key("tls_context");
      w.StartObject();
      w.EndObject();
   }
   w.EndObject();
   w.EndArray();
   w.EndObject();
}

} // namespace

void ProxyCtrl::Init(const std::vector<int32_t>& plainPorts, const std::vector<int32_t>& securePorts)
{
   auto* created = new ProxyCtrl(FirstPort(plainPorts, false), FirstPort(securePorts, true));
   created->IncRef(); // the slot's reference, never dropped
   ProxyCtrl* expected = nullptr;
   if (!g_controller.compare_exchange_strong(expected, created))
      created->DecRef();
   g_controller.load()->Stun();
}

ProxyCtrl* ProxyCtrl::Get() { return g_controller.load(); }

ProxyCtrl::ProxyCtrl(int32_t plainPort, int32_t securePort)
   : _lock(new RankLockableObjectImpl(LockRank::LEAF)),
     _plainPort(plainPort),
     _securePort(securePort)
{}

std::string ProxyCtrl::BuildConfig(bool plainInUse, int32_t plainPort, bool tlsInUse, int32_t tlsPort,
                                   const std::vector<std::string>& addresses)
{
   rapidjson::StringBuffer text;
   Writer w(text);
   w.StartObject();
   w.Key("proxy_configuration");
   w.StartObject();
   w.Key("listeners");
   w.StartArray();
   if (plainInUse)
      Listener(w, "tavd-plaintext-listener", plainPort, false, addresses);
   if (tlsInUse)
      Listener(w, "tavd-tls-listener", tlsPort, true, addresses);
   w.EndArray();
   w.Key("clusters");
   w.StartArray();
   w.StartObject();
   w.Key("name");
   w.String(kClusterName);
   w.Key("type");
   w.String("STATIC");
   if (ProxyCtrlOptions::proxyMaxUpstreamBufferBytes > 0) {
      w.Key("per_connection_buffer_limit_bytes");
      w.Int64(ProxyCtrlOptions::proxyMaxUpstreamBufferBytes);
   }
   w.Key("endpoints");
   w.StartArray();
   w.StartObject();
   w.Key("pipe");
   const std::string& pipe = TavSrvOptions::datapathTunnelUnixSocketPath;
   w.String(pipe.empty() || pipe[0] != '/' ? pipe.c_str() : TavShared::HostLayout::Resolve(pipe).c_str());
   w.EndObject();
   w.EndArray();
   w.EndObject();
   w.EndArray();
   w.EndObject();
   w.EndObject();
   return text.GetString();
}

bool ProxyCtrl::SendPut(const std::string& document)
{
   Log(Logger::LEVEL_INFO, "Writing new proxy config.");
   Log(Logger::LEVEL_VERBOSE, "Sending PUT request to %1 on port %2 for %3", "kproxyd", kProxyPort, kConfigName);
   try {
      Kernix::Http::Request request;
      request.method = "PUT";
      request.path = ConfigPath();
      request.headers = {{"Content-Type", "application/json"}};
      request.body = document;
      Kernix::Ref<Kernix::Http::UserAgent> agent = ProxyAgent();
      // A proxy that takes the connection and never answers would otherwise
      // keep every later state from being published for a minute.
      agent->SetTimeout(kRequestWaitUs);
      Kernix::Ref<Kernix::Http::Response> response = agent->Send(request);
      if (response->GetStatus() == 204) {
         Log(Logger::LEVEL_VERBOSE, "Add/update of %1 was successful (%2)", kConfigName, response->GetReason());
         return true;
      }
      Log(Logger::LEVEL_ERROR, "PUT request failed: %1", response->GetReason());
   } catch (const Kernix::Exception& e) {
      Log(Logger::LEVEL_ERROR, "PUT request error: %1", e.GetMessage());
   } catch (const std::exception& e) {
      Log(Logger::LEVEL_ERROR, "PUT request error: %1", e.what());
   }
   return false;
}

bool ProxyCtrl::SendDelete()
{
   Log(Logger::LEVEL_INFO, "No current active proxy config.");
   Log(Logger::LEVEL_VERBOSE, "Sending DELETE request to %1 on port %2 for %3", "kproxyd", kProxyPort, kConfigName);
   try {
      Kernix::Http::Request request;
      request.method = "DELETE";
      request.path = ConfigPath();
      request.headers = {{"Content-Length", "0"}};
      Kernix::Ref<Kernix::Http::PendingRequest> pending = ProxyAgent()->SendAsync(request);
      if (!pending->Wait(kRequestWaitUs)) {
         Log(Logger::LEVEL_ERROR, "Failed on TimedWaitSendRequest for IssueDeleteConfig: %1",
             "no answer within 5 seconds");
         return false;
      }
      if (const Kernix::Exception* error = pending->GetError()) {
         Log(Logger::LEVEL_ERROR, "DELETE request error: %1", error->GetMessage());
         return false;
      }
      Kernix::Ref<Kernix::Http::Response> response = pending->GetResponse();
      if (response->GetStatus() == 204 || response->GetStatus() == 404) {
         Log(Logger::LEVEL_VERBOSE, "Delete of %1 was successful (%2)", kConfigName, response->GetReason());
         return true;
      }
      Log(Logger::LEVEL_ERROR, "DELETE request failed: %1", response->GetReason());
   } catch (const Kernix::Exception& e) {
      Log(Logger::LEVEL_ERROR, "DELETE request error: %1", e.GetMessage());
   } catch (const std::exception& e) {
      Log(Logger::LEVEL_ERROR, "DELETE request error: %1", e.what());
   }
   return false;
}

std::string ProxyCtrl::DocumentLocked() const
{
   if (_stunned || (_plainRefs == 0 && _secureRefs == 0))
      return std::string();
   if (_addresses.empty()) {
      Log(Logger::LEVEL_WARNING, "No listen addresses yet: no proxy listener is published until they are set.");
      return std::string();
   }
   return BuildConfig(_plainRefs > 0 && _plainPort > 0, _plainPort, _secureRefs > 0 && _securePort > 0, _securePort,
                      _addresses);
}

uint64_t ProxyCtrl::CommitCurrentStateLocked()
{
   if (!TavSrvOptions::datapathTunnelEnabled) {
      Log(Logger::LEVEL_INFO, "Skipping proxy updates for direct datapath.");
      return 0;
   }
   if (_pendingRetry) {
      _pendingRetry->Cancel();
      _pendingRetry = nullptr;
   }
   ++_wanted;
   if (!_publishing) {
      _publishing = true;
      Kernix::Ref<ProxyCtrl> self(this);
      Kernix::System::GetThreadPool()->Queue([self] { self->Publish(); });
   }
   return _wanted;
}

void ProxyCtrl::Publish()
{
   for (;;) {
      uint64_t publication = 0;
      std::string document;
      {
         Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
         publication = _wanted;
         document = DocumentLocked();
      }
      const bool sent = document.empty() ? SendDelete() : SendPut(document);
      bool changed = false;
      {
         Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
         // A change while the request was out is published next, whatever
         // this one's outcome: its state is no longer the one to hold.
         changed = _wanted != publication;
         if (!changed) {
            if (!sent)
               ScheduleRetryLocked();
            _publishing = false;
         }
      }
      SettleUpTo(publication);
      if (!changed)
         return;
   }
}

void ProxyCtrl::ScheduleRetryLocked()
{
   // A delay of 0 would retry a proxy that is down without a pause.
   const long delaySec = std::max(1L, ProxyCtrlOptions::proxyConfigCommitRetryDelaySec);
   Log(Logger::LEVEL_ERROR, "Retrying proxy config update in %1 seconds.", delaySec);
   Kernix::Ref<ProxyCtrl> self(this);
   _pendingRetry = Kernix::System::GetThreadPool()->ScheduleTimer(
      static_cast<uint64_t>(delaySec) * 1000000,
      [self](Kernix::System::ScheduledItem* fired) { self->OnRetryTimer(fired); });
}

void ProxyCtrl::SettleUpTo(uint64_t publication)
{
   std::lock_guard<std::mutex> g(_settledMutex);
   _settled = std::max(_settled, publication);
   _settledChanged.notify_all();
}

void ProxyCtrl::WaitSettled(uint64_t publication)
{
   if (publication == 0)
      return;
   const long waitSec = std::max(0L, ProxyCtrlOptions::proxyConfigUpdateMaxWaitSec);
   std::unique_lock<std::mutex> g(_settledMutex);
   if (!_settledChanged.wait_for(g, std::chrono::seconds(waitSec), [&] { return _settled >= publication; })) {
      Log(Logger::LEVEL_INFO, "The network proxy was not updated within %1 seconds; the update goes on.", waitSec);
   }
}

void ProxyCtrl::OnRetryTimer(Kernix::System::ScheduledItem* fired)
{
   Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
   if (!_pendingRetry || _pendingRetry.get() != fired)
      return;
   _pendingRetry = nullptr;
   CommitCurrentStateLocked();
}

void ProxyCtrl::AddPortRef(bool secure)
{
   uint64_t publication = 0;
   {
      Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
      uint32_t& count = secure ? _secureRefs : _plainRefs;
      ++count;
      if (!_stunned && count == 1)
         publication = CommitCurrentStateLocked();
      Log(Logger::LEVEL_TRIVIA, "%1 network proxy refcount at %2", KindName(secure), count);
   }
   WaitSettled(publication);
}

void ProxyCtrl::ReleasePortRef(bool secure)
{
   uint64_t publication = 0;
   {
      Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
      uint32_t& count = secure ? _secureRefs : _plainRefs;
      if (count == 0) {
         Log(Logger::LEVEL_ERROR, "Refusing to release a %1 network proxy reference: the refcount is already 0.",
             KindName(secure));
         return;
      }
      --count;
      if (!_stunned && count == 0)
         publication = CommitCurrentStateLocked();
      Log(Logger::LEVEL_TRIVIA, "%1 network proxy refcount at %2", KindName(secure), count);
   }
   WaitSettled(publication);
}

void ProxyCtrl::SetAddresses(const std::vector<std::string>& addresses)
{
   uint64_t publication = 0;
   {
      Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
      _addresses = addresses;
      if (!_stunned)
         publication = CommitCurrentStateLocked();
   }
   WaitSettled(publication);
}

void ProxyCtrl::Stun()
{
   Log(Logger::LEVEL_INFO, "Stunning network proxy ports.");
   SetStunned(true);
}

void ProxyCtrl::Unstun()
{
   Log(Logger::LEVEL_INFO, "Unstunning proxy ports.");
   SetStunned(false);
}

void ProxyCtrl::SetStunned(bool stunned)
{
   uint64_t publication = 0;
   {
      Kernix::System::ScopedLock<RankLockableObjectImpl> g(*_lock);
      Log(Logger::LEVEL_VERBOSE, "Plaintext refcount: %1 Secure refcount: %2", _plainRefs, _secureRefs);
      _stunned = stunned;
      publication = CommitCurrentStateLocked();
   }
   WaitSettled(publication);
}

} // namespace TavServer
