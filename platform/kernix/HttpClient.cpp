/*
 * Sends HTTP requests over a described connection: a TCP or named pipe base with optional tunnel
 * and TLS layers on top. Send unrolls the description, connects the base socket and hands it to
 * OverSocket, which applies the layers and runs one Exchange over the result. This I/O blocks the
 * calling thread, so a Watchdog on the shared reactor enforces the time limit from outside.
 * SendAsync runs the same Send on the thread pool and reports through a callback and a
 * PendingImpl. Cookies go out and come back through a locked CookieStore.
 */
#include "platform/kernix/Http.h"

#include "platform/kernix/Reactor.h"
#include "platform/kernix/StringUtil.h"
#include "platform/kernix/ThreadPool.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace Kernix::Http {

namespace {

constexpr uint64_t kDefaultTimeoutUs = 60ull * 1000000;

// The host's local services listen on fixed ports; tests running side by
// side move them with TAVD_LOCAL_PORTS ("549=40123,80=40124"), and put a
// simulated host of another name on this machine ("peer-b:80=40125").
std::pair<std::string, int> LocalEndpoint(const std::string& host, int port)
{
   const char* map = std::getenv("TAVD_LOCAL_PORTS");
   if (!map)
      return {host, port};
   const bool local = host == "localhost" || host == "127.0.0.1";
   // The trailing '=' ends the port number: port 80 looks for "80=", which cannot match an item
   // such as "8080=41000".
   const std::string from = std::to_string(port) + "=";
   const std::string named = host + ":" + from;
   for (const std::string& item : StringUtil::Split(map, ',')) {
      if (local && item.compare(0, from.size(), from) == 0)
         return {host, std::atoi(item.c_str() + from.size())};
      if (item.compare(0, named.size(), named) == 0)
         return {"127.0.0.1", std::atoi(item.c_str() + named.size())};
   }
   return {host, port};
}

// Cuts a stuck exchange short by shutting the socket down from the reactor.
class Watchdog {
public:
   Watchdog(int fd, uint64_t us)
      : _state(std::make_shared<State>())
   {
      _state->fd = fd;
      // The handlers hold the state, not the Watchdog, because they can run after the Watchdog is
      // gone.
      auto state = _state;
      asio::post(Detail::GetReactor(), [state, us] {
         std::lock_guard<std::mutex> g(state->mutex);
         // The exchange may have ended before the reactor got to this handler; then no timer is
         // started at all.
         if (state->done)
            return;
         state->timer.emplace(Detail::GetReactor());
         state->timer->expires_after(std::chrono::microseconds(us));
         state->timer->async_wait([state](const boost::system::error_code& ec) {
            std::lock_guard<std::mutex> g2(state->mutex);
            // A cancelled wait arrives here with ec set. The done check covers a timer that
            // expired just as the destructor ran.
            if (ec || state->done)
               return;
            // Set before the shutdown, so that when the blocked thread wakes with a socket error,
            // Fired already tells it why.
            state->fired = true;
            ::shutdown(state->fd, SHUT_RDWR);
         });
      });
   }
   ~Watchdog()
   {
      {
         std::lock_guard<std::mutex> g(_state->mutex);
         // Once this is set under the mutex, the timer can no longer touch fd. The Watchdog must
         // therefore be destroyed before its socket closes; otherwise the shutdown could hit a
         // descriptor number already reused for something else.
         _state->done = true;
      }
      auto state = _state;
      // The pending wait holds the state and the state holds the timer, so without this cancel
      // both would stay in memory until the full timeout had run out.
      asio::post(Detail::GetReactor(), [state] {
         std::lock_guard<std::mutex> g(state->mutex);
         if (state->timer)
            state->timer->cancel();
      });
   }
   bool Fired() const
   {
      std::lock_guard<std::mutex> g(_state->mutex);
      return _state->fired;
   }

private:
   struct State {
      std::mutex mutex;
      int fd = -1;
      bool done = false;
      bool fired = false;
      std::optional<asio::steady_timer> timer;
   };
   std::shared_ptr<State> _state;
};

// Works on a plain socket and on a TLS stream alike. Boost.Beast reports I/O and parse errors as
// boost::system::system_error, which Send translates.
template <class S>
Ref<Response> Exchange(S& stream, const Request& req, const std::string& host, CookieStore* cookies)
{
   http::request<http::string_body> r;
   http::verb v = http::string_to_verb(req.method);
   // Beast has no verb for an extension method, so its text is passed on as it stands.
   if (v == http::verb::unknown)
      r.method_string(req.method);
   else
      r.method(v);
   r.target(req.path);
   r.version(11);
   r.set(http::field::host, host);
   r.set(http::field::user_agent, "kernix-http");
   // Comes after the defaults because set replaces: a caller's Host or User-Agent header overrides
   // the ones above, and of two request headers with the same name the last one stays.
   for (const auto& [k, val] : req.headers)
      r.set(k, val);
   // A non-empty store replaces a Cookie header given by the caller; an empty store leaves that
   // header alone.
   if (cookies) {
      std::string c = cookies->GetCookieHeader();
      if (!c.empty())
         r.set(http::field::cookie, c);
   }
   r.body() = req.body;
   // Derives Content-Length from the body, so it has to follow the body assignment.
   r.prepare_payload();
   http::write(stream, r);

   beast::flat_buffer buf;
   http::response_parser<http::string_body> parser;
   // Raises Beast's much smaller default limit to 256 MiB (256 * 2^20 = 268435456 bytes). A larger
   // body makes the read fail.
   parser.body_limit(256ull << 20);
   http::read(stream, buf, parser);
   auto& res = parser.get();
   Ref<Response> out(new Response);
   out->status = static_cast<int>(res.result_int());
   out->reason = std::string(res.reason());
   for (const auto& f : res) {
      // Repeated headers are kept as separate entries in the order received, so each Set-Cookie
      // line reaches the store on its own.
      out->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (cookies && f.name() == http::field::set_cookie) {
         cookies->Store(std::string(f.value()));
      }
   }
   out->body = std::move(res.body());
   return out;
}

// Asks the peer to CONNECT to spec.path. When this returns normally, the same stream carries the
// tunnelled bytes, and the next layer can start on it. Any status but 200 throws.
template <class S>
void Tunnel(S& stream, const ConnectionSpec& spec)
{
   http::request<http::empty_body> r{http::verb::connect, spec.path, 11};
   r.set(http::field::host, spec.host);
   http::write(stream, r);
   beast::flat_buffer buf;
   http::response_parser<http::empty_body> parser;
   parser.skip(true); // a CONNECT answer has no body
   http::read_header(stream, buf, parser);
   if (parser.get().result_int() != 200) {
      throw Exception("Tunnel to " + spec.host + spec.path + " refused: " + std::to_string(parser.get().result_int()) +
                      " " + std::string(parser.get().reason()));
   }
}

// Runs the request on a connected base socket, through the tunnel and TLS
// layers of the connection description.
template <class Socket>
Ref<Response> OverSocket(Socket& socket, const std::vector<const ConnectionSpec*>& layers, const Request& req,
                         const std::string& host, CookieStore* cookies)
{
   // Tunnels are opened at once, in layer order, while TLS is only remembered here and set up
   // after the loop. That is why a tunnel listed after TLS has to be refused: it would be sent in
   // clear beneath it.
   const ConnectionSpec* tls = nullptr;
   for (const ConnectionSpec* l : layers) {
      if (l->kind == ConnectionSpec::Kind::Tunnel) {
         if (tls)
            throw InvalidArgumentException("A tunnel inside TLS is not supported");
         Tunnel(socket, *l);
      } else if (l->kind == ConnectionSpec::Kind::Tls) {
         if (tls)
            throw InvalidArgumentException("TLS inside TLS is not supported");
         tls = l;
      }
   }
   if (!tls)
      return Exchange(socket, req, host, cookies);

   Ref<SSL::Context> ctxRef = tls->tls ? tls->tls : SSL::CreateClientContext();
   // The asio context frees its SSL_CTX when destroyed. Without the extra reference it would
   // release the one that ctxRef owns, and a context shared by later requests would be gone.
   SSL_CTX_up_ref(ctxRef->Get());
   asio::ssl::context ctx(ctxRef->Get()); // takes over the reference just added
   // The stream only refers to the socket; Send keeps ownership, and the Watchdog keeps acting on
   // the same descriptor.
   asio::ssl::stream<Socket&> s(socket, ctx);
   // Sent as SNI, which lets a server with several names choose its certificate. It is separate
   // from certName, the name checked below.
   if (!tls->serverName.empty())
      SSL_set_tlsext_host_name(s.native_handle(), tls->serverName.c_str());
   std::string pinned = tls->thumbprint;
   std::string name = tls->certName;
   // Without verify_peer an OpenSSL client completes the handshake whatever the callback answers.
   s.set_verify_mode(asio::ssl::verify_peer);
   // OpenSSL calls this for the certificates of the chain, with depth 0 for the leaf. A pinned
   // thumbprint takes the place of the chain and name checks, so a self-signed leaf passes if it
   // matches.
   s.set_verify_callback([pinned, name](bool preverified, asio::ssl::verify_context& vc) {
      X509_STORE_CTX* sc = vc.native_handle();
      if (!pinned.empty()) {
         // Pinned: only the leaf matters, and it must be the pinned one.
         if (X509_STORE_CTX_get_error_depth(sc) > 0)
            return true;
         return SSL::ThumbprintsMatch(SSL::GetThumbprint(X509_STORE_CTX_get_current_cert(sc)), pinned);
      }
      if (!preverified)
         return false;
      // Issuers need only the chain check, since the name belongs to the leaf. With no certName
      // the chain check alone decides.
      if (X509_STORE_CTX_get_error_depth(sc) > 0 || name.empty())
         return true;
      X509* cert = X509_STORE_CTX_get_current_cert(sc);
      // The name may be a DNS name or an IP address in text form. Both functions return negative
      // values on errors, so only exactly 1 counts as a match.
      return X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1 ||
             X509_check_ip_asc(cert, name.c_str(), 0) == 1;
   });
   s.handshake(asio::ssl::stream_base::client);
   Ref<Response> r = Exchange(s, req, host, cookies);
   boost::system::error_code ignored;
   // The response is already complete, and peers often close without a TLS close notification, so
   // an error here must not discard it.
   s.shutdown(ignored);
   return r;
}

class UserAgentImpl : public UserAgent {
public:
   UserAgentImpl(Ref<ConnectionSpec> spec, Ref<CookieStore> cookies, Ref<ConnectionPool> pool)
      : _spec(std::move(spec)),
        _cookies(std::move(cookies)),
        _pool(std::move(pool))
   {}

   Ref<Response> Send(const Request& request) override
   {
      // Innermost first: the base transport, then the layers over it.
      std::vector<const ConnectionSpec*> chain;
      // The description links from the outermost layer inwards, so inserting at the front reverses
      // it. TLS over a tunnel over TCP is walked as Tls, Tunnel, Tcp and stored as Tcp, Tunnel,
      // Tls.
      for (const ConnectionSpec* s = _spec.get(); s; s = s->inner.get())
         chain.insert(chain.begin(), s);
      if (chain.empty())
         throw InvalidArgumentException("No connection description");
      const ConnectionSpec* base = chain.front();
      std::vector<const ConnectionSpec*> layers(chain.begin() + 1, chain.end());
      std::string host = base->kind == ConnectionSpec::Kind::Tcp ? base->host : "localhost";
      // The Host header names the far end: the last tunnel that has a host wins over the base.
      for (const ConnectionSpec* l : layers) {
         if (l->kind == ConnectionSpec::Kind::Tunnel && !l->host.empty())
            host = l->host;
      }
      // Read once, so a SetTimeout during the request affects only later ones.
      uint64_t timeout = _timeoutUs.load();
      asio::io_context io;
      try {
         if (base->kind == ConnectionSpec::Kind::Tcp) {
            asio::ip::tcp::resolver resolver(io);
            asio::ip::tcp::socket socket(io);
            // Only the address dialled is remapped; the Host header keeps the name from the
            // description.
            const auto [to, port] = LocalEndpoint(base->host, base->port);
            asio::connect(socket, resolver.resolve(to, std::to_string(port)));
            // Declared after the socket so that it is destroyed first, as its use of the raw
            // descriptor requires. The limit counts from here, with the connection already made.
            Watchdog dog(socket.native_handle(), timeout);
            try {
               return OverSocket(socket, layers, request, host, _cookies.get());
            } catch (const boost::system::system_error&) {
               // The Watchdog's shutdown shows up as an ordinary socket error, and only this flag
               // tells a timeout from a real failure. Other errors go on to the outer handler,
               // which adds the description.
               if (dog.Fired())
                  throw TimeoutException("HTTP request to " + _spec->ToString() + " timed out");
               throw;
            }
         }
         if (base->kind == ConnectionSpec::Kind::NamedPipe) {
            asio::local::stream_protocol::socket socket(io);
            socket.connect(asio::local::stream_protocol::endpoint(base->path));
            Watchdog dog(socket.native_handle(), timeout);
            try {
               return OverSocket(socket, layers, request, host, _cookies.get());
            } catch (const boost::system::system_error&) {
               if (dog.Fired())
                  throw TimeoutException("HTTP request to " + _spec->ToString() + " timed out");
               throw;
            }
         }
      } catch (const boost::system::system_error& e) {
         throw Exception("HTTP request to " + _spec->ToString() + " failed: " + e.what());
      }
      throw InvalidArgumentException("A connection description must start with TCP or a named pipe");
   }

   Ref<PendingRequest> SendAsync(const Request& request, Completion done) override;

   ConnectionSpec* GetSpec() const override { return _spec.get(); }
   // Zero selects the default of 60 seconds rather than no limit.
   void SetTimeout(uint64_t us) override { _timeoutUs.store(us ? us : kDefaultTimeoutUs); }

private:
   Ref<ConnectionSpec> _spec;
   Ref<CookieStore> _cookies;
   Ref<ConnectionPool> _pool;
   std::atomic<uint64_t> _timeoutUs{kDefaultTimeoutUs};
};

class PendingImpl : public PendingRequest {
public:
   bool Wait(uint64_t timeoutUs) override
   {
      std::unique_lock<std::mutex> lk(_mutex);
      // The predicate covers spurious wake-ups and a request that finished before the call. False
      // means only that the time ran out; the request goes on.
      return _cv.wait_for(lk, std::chrono::microseconds(timeoutUs), [&] { return _done; });
   }
   Ref<Response> GetResponse() const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _response;
   }
   // The pointer belongs to this object, so the caller must hold the PendingRequest while using
   // it. It is null before completion and after a success.
   const Exception* GetError() const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _error.get();
   }
   // Result and flag change under one lock, so a Wait that returns true guarantees that the
   // getters see the final values.
   void Finish(Ref<Response> r, std::shared_ptr<Exception> e)
   {
      std::lock_guard<std::mutex> g(_mutex);
      _response = std::move(r);
      _error = std::move(e);
      _done = true;
      _cv.notify_all();
   }

private:
   mutable std::mutex _mutex;
   std::condition_variable _cv;
   bool _done = false;
   Ref<Response> _response;
   std::shared_ptr<Exception> _error;
};

Ref<PendingRequest> UserAgentImpl::SendAsync(const Request& request, Completion done)
{
   Ref<PendingImpl> pending(new PendingImpl);
   Ref<UserAgentImpl> self(this);
   // The copies of self and request keep both valid until the task has run, even if the caller
   // drops them at once.
   System::GetThreadPool()->Queue([self, request, done, pending] {
      Ref<Response> r;
      std::shared_ptr<Exception> err;
      try {
         r = self->Send(request);
      } catch (const Exception& e) {
         // The caught object dies with its handler, so a clone is kept for the callback and the
         // waiters.
         err.reset(e.Clone());
      } catch (const std::exception& e) {
         err = std::make_shared<Exception>(e.what());
      }
      // The callback runs before Finish, so whoever returns from a successful Wait knows it has
      // completed. Its two pointers are borrowed from the locals here.
      if (done)
         done(r.get(), err.get());
      pending->Finish(r, err);
   });
   return pending;
}

} // namespace

std::string ConnectionSpec::ToString() const
{
   switch (kind) {
      case Kind::Tcp: return "tcp://" + host + ":" + std::to_string(port);
      case Kind::NamedPipe: return "pipe://" + path;
      case Kind::Tunnel: return (inner ? inner->ToString() : std::string("?")) + " tunnel " + host + path;
      case Kind::Tls:
         return (inner ? inner->ToString() : std::string("?")) + " tls(" + certName +
                (thumbprint.empty() ? "" : ", pinned") + ")";
   }
   return "?";
}

Ref<ConnectionSpec> CreateTCPConnectionSpec(const std::string& host, int port, bool, SocketCallback)
{
   Ref<ConnectionSpec> s(new ConnectionSpec(ConnectionSpec::Kind::Tcp));
   s->host = host;
   s->port = port;
   return s;
}

Ref<ConnectionSpec> CreateNamedPipeConnectionSpec(const std::string& path, bool)
{
   Ref<ConnectionSpec> s(new ConnectionSpec(ConnectionSpec::Kind::NamedPipe));
   s->path = path;
   return s;
}

Ref<ConnectionSpec> CreateHttpTunnelConnectionSpec(ConnectionSpec* inner, const std::string& host,
                                                   const std::string& path)
{
   Ref<ConnectionSpec> s(new ConnectionSpec(ConnectionSpec::Kind::Tunnel));
   s->inner = inner;
   s->host = host;
   s->path = path;
   return s;
}

Ref<ConnectionSpec> CreateSSLConnectionSpec(ConnectionSpec* inner, SSL::Context* context, const std::string& certName,
                                            const std::string& thumbprint, const std::string& serverName)
{
   Ref<ConnectionSpec> s(new ConnectionSpec(ConnectionSpec::Kind::Tls));
   s->inner = inner;
   // May be null, in which case OverSocket creates a client context for each request.
   s->tls = context;
   s->certName = certName;
   s->thumbprint = thumbprint;
   s->serverName = serverName;
   return s;
}

Http2SvcCfg GetDefaultHttp2SvcCfg() { return Http2SvcCfg{}; }

Ref<ConnectionPool> CreateHttp2ConnectionPool(ConnectionSpec* spec, const Http2SvcCfg& cfg)
{
   return Ref<ConnectionPool>(new ConnectionPool(Ref<ConnectionSpec>(spec), cfg));
}

void CookieStore::Store(const std::string& setCookie)
{
   // Keeps only the text before the first ';': "sid=a=b; Path=/" gives "sid=a=b", which splits at
   // the first '=' into the name "sid" and the value "a=b". Text without '=' or with an empty name
   // is ignored.
   std::string pair = setCookie.substr(0, setCookie.find(';'));
   size_t eq = pair.find('=');
   if (eq == std::string::npos)
      return;
   std::string name = StringUtil::Trim(pair.substr(0, eq));
   if (name.empty())
      return;
   std::lock_guard<std::mutex> g(_mutex);
   _cookies[name] = StringUtil::Trim(pair.substr(eq + 1));
}

// Joins the cookies as "a=1; b=2". An empty store gives "", which Exchange takes as a sign to add
// no header.
std::string CookieStore::GetCookieHeader() const
{
   std::lock_guard<std::mutex> g(_mutex);
   std::string out;
   for (const auto& [k, v] : _cookies) {
      if (!out.empty())
         out += "; ";
      out += k + "=" + v;
   }
   return out;
}

Ref<CookieStore> CreateCookieStore(const std::string& name) { return Ref<CookieStore>(new CookieStore(name)); }

std::string Response::GetHeader(const std::string& name) const
{
   for (const auto& [k, v] : headers) {
      if (StringUtil::CompareIgnoringCase(k, name))
         return v;
   }
   return "";
}

Ref<UserAgent> CreateHttpUserAgent(ConnectionSpec* spec, CookieStore* cookies, ConnectionPool* pool)
{
   return Ref<UserAgent>(
      new UserAgentImpl(Ref<ConnectionSpec>(spec), Ref<CookieStore>(cookies), Ref<ConnectionPool>(pool)));
}

} // namespace Kernix::Http
