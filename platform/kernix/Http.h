// The HTTP client of the core library: connection specifications, user
// agents, requests and responses; and the status codes the managed-object
// runtime reports.
//
// Contract the system relies on:
//  - A connection description says how to reach a server: a TCP
//    host and port or a unix-domain socket path, optionally through an HTTP
//    CONNECT tunnel, optionally wrapped in TLS. Specifications are immutable
//    and may be shared.
//  - UserAgent::Send performs one request and returns the response (any
//    status, including errors); a transport failure (connect, TLS, timeout,
//    malformed response) throws Exception. Each request uses a connection of
//    its own; the HTTP/2 pool and its configuration are accepted, and
//    requests then go out as HTTP/1.1.
//  - SendAsync runs the request on the thread pool; the completion is called
//    exactly once with the response or the exception; the returned handle
//    waits for it with a time limit.
//  - TLS with a pinned thumbprint accepts exactly the server certificate
//    whose SHA-1 thumbprint matches, and nothing else; without one, the
//    server is verified against the context's trusted roots and the
//    certificate name.
//  - A user agent with a cookie store sends the cookies that earlier
//    responses set. User agents are safe on any thread.
//  - A TCP connection to "localhost" or "127.0.0.1" on port P goes to the
//    port Q instead when the environment variable TAVD_LOCAL_PORTS lists
//    "P=Q" (comma-separated), so that tests running side by side give the
//    host's local services (fixed ports) ports of their own; one to the
//    host named H on port P goes to 127.0.0.1 port Q when it lists
//    "H:P=Q", so that another simulated host lives on this machine too.
#pragma once

#include "platform/kernix/Exception.h"
#include "platform/kernix/Object.h"
#include "platform/kernix/SSL.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <mutex>
#include <vector>

namespace Kernix::Http {

struct ResponseCode {
   enum : int {
      OK = 200,
      BadRequest = 400,
      Unauthorized = 401,
      Forbidden = 403,
      NotFound = 404,
      InternalServerError = 500,
      NotImplemented = 501,
      ServiceUnavailable = 503,
   };
};

class ConnectionSpec : public ObjectImpl {
public:
   enum class Kind { Tcp, NamedPipe, Tunnel, Tls };
   Kind kind;
   std::string host;          // Tcp, Tunnel (the CONNECT host)
   int port = 0;              // Tcp
   std::string path;          // NamedPipe (socket path), Tunnel (CONNECT target)
   Ref<ConnectionSpec> inner; // Tunnel, Tls
   Ref<SSL::Context> tls;     // Tls
   std::string certName;      // Tls: the name the certificate must carry
   std::string thumbprint;    // Tls: pinned SHA-1 thumbprint, or ""
   std::string serverName;    // Tls: SNI, or ""

   explicit ConnectionSpec(Kind k)
      : kind(k)
   {}
   std::string ToString() const override;
};

// flag and socketCallback are accepted for the callers' sake.
using SocketCallback = std::function<void(int fd)>;
Ref<ConnectionSpec> CreateTCPConnectionSpec(const std::string& host, int port, bool flag = false,
                                            SocketCallback socketCallback = nullptr);
Ref<ConnectionSpec> CreateNamedPipeConnectionSpec(const std::string& path, bool flag = true);
// A CONNECT tunnel to host with the request target path, over inner.
Ref<ConnectionSpec> CreateHttpTunnelConnectionSpec(ConnectionSpec* inner, const std::string& host,
                                                   const std::string& path);
Ref<ConnectionSpec> CreateSSLConnectionSpec(ConnectionSpec* inner, SSL::Context* context, const std::string& certName,
                                            const std::string& thumbprint, const std::string& serverName);

struct Http2SvcCfg {
   uint32_t maxConcurrentStreams = 100;
   uint32_t initialWindowSize = 65535;
};
Http2SvcCfg GetDefaultHttp2SvcCfg();

class ConnectionPool : public ObjectImpl {
public:
   ConnectionPool(Ref<ConnectionSpec> spec, Http2SvcCfg cfg)
      : spec(std::move(spec)),
        cfg(cfg)
   {}
   Ref<ConnectionSpec> spec;
   Http2SvcCfg cfg;
};
Ref<ConnectionPool> CreateHttp2ConnectionPool(ConnectionSpec* spec, const Http2SvcCfg& cfg);

class CookieStore : public ObjectImpl {
public:
   explicit CookieStore(std::string name)
      : _name(std::move(name))
   {}
   // From a Set-Cookie header value (name=value; attributes...).
   void Store(const std::string& setCookie);
   // "a=1; b=2", or "".
   std::string GetCookieHeader() const;

private:
   std::string _name;
   mutable std::mutex _mutex;
   std::map<std::string, std::string> _cookies;
};
Ref<CookieStore> CreateCookieStore(const std::string& name);

struct Request {
   std::string method = "GET";
   std::string path = "/";
   std::vector<std::pair<std::string, std::string>> headers;
   std::string body;
};

class Response : public ObjectImpl {
public:
   int status = 0;
   std::string reason;
   std::vector<std::pair<std::string, std::string>> headers;
   std::string body;

   int GetStatus() const noexcept { return status; }
   const std::string& GetReason() const noexcept { return reason; }
   const std::string& GetBody() const noexcept { return body; }
   // The first header of that name (without case), or "".
   std::string GetHeader(const std::string& name) const;
};

class PendingRequest : public ObjectImpl {
public:
   // True when the request finished within timeoutUs.
   virtual bool Wait(uint64_t timeoutUs) = 0;
   // REQUIRES: Wait returned true. Empty on failure.
   virtual Ref<Response> GetResponse() const = 0;
   // REQUIRES: Wait returned true. Null on success.
   virtual const Exception* GetError() const = 0;
};

class UserAgent : public ObjectImpl {
public:
   using Completion = std::function<void(Response* response, Exception* error)>;

   virtual Ref<Response> Send(const Request& request) = 0;
   virtual Ref<PendingRequest> SendAsync(const Request& request, Completion done = nullptr) = 0;
   virtual ConnectionSpec* GetSpec() const = 0;
   // Transport time limit for one request (default 60 s).
   virtual void SetTimeout(uint64_t us) = 0;
};

Ref<UserAgent> CreateHttpUserAgent(ConnectionSpec* spec, CookieStore* cookies = nullptr,
                                   ConnectionPool* pool = nullptr);

} // namespace Kernix::Http
