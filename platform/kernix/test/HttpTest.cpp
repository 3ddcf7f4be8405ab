/*
 * Runs the HTTP client against small in-process servers over plain TCP, a Unix-domain socket and a
 * CONNECT tunnel with TLS inside. A server thread accepts a fixed number of connections and
 * answers with blocking Beast calls, while the test thread sends through a user agent and checks
 * both the response and what the server recorded. The recorded strings are plain variables shared
 * by the two threads: they are written before the reply goes out and read after the client has the
 * response. The accept count must match the number of connections the client opens, because the
 * server thread is joined at the end and would otherwise stay blocked in accept.
 */
#include "platform/kernix/Http.h"
#include "platform/kernix/SSL.h"
#include "tests/support/TempDir.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <functional>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace Kernix;
using namespace Kernix::Http;

namespace {

using Handler = std::function<void(const http::request<http::string_body>&, http::response<http::string_body>&)>;

// Works on any synchronous Beast stream, so TCP, Unix-domain and TLS connections share it. The
// response starts as 200 with HTTP version 11, meaning 1.1, and a handler changes just what it
// cares about. Read and write failures throw to the caller.
template <class S>
void ServeOne(S& s, const Handler& h)
{
   boost::beast::flat_buffer buf;
   http::request<http::string_body> req;
   http::read(s, buf, req);
   http::response<http::string_body> res{http::status::ok, 11};
   h(req, res);
   // Must come after the handler, since it derives the length headers from the body the handler
   // left.
   res.prepare_payload();
   http::write(s, res);
}

// A loopback server that answers `count` connections, one request each.
struct TcpServer {
   // Declared before the acceptor, which is built from it. It is never run, because the blocking
   // calls here need no event loop.
   asio::io_context io;
   // Port 0 lets the system pick a free port, which Port() then reports. The acceptor is already
   // listening once constructed, so a client may connect before the thread reaches accept.
   asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
   std::thread thread;
   int Port() { return acceptor.local_endpoint().port(); }
   // The callback is copied into the thread, but whatever it captured by reference must still
   // exist while connections are being served. The socket closes at the end of its loop turn, so a
   // callback that simply returns hangs up on the client.
   void Run(int count, std::function<void(asio::ip::tcp::socket&)> each)
   {
      thread = std::thread([this, count, each] {
         for (int i = 0; i < count; ++i) {
            asio::ip::tcp::socket s(io);
            acceptor.accept(s);
            // A client that drops the connection or breaks off a handshake ends just this turn of
            // the loop. An exception leaving the thread function would terminate the whole test
            // program.
            try {
               each(s);
            } catch (const std::exception&) {}
         }
      });
   }
   // Blocks until the promised number of connections has been served. Destroying a std::thread
   // that is still joinable would terminate the process.
   ~TcpServer()
   {
      if (thread.joinable())
         thread.join();
   }
};

// A self-signed certificate made on the fly.
struct TestCert {
   // This struct holds one reference to the key and one to the certificate, and the destructor
   // gives both back.
   EVP_PKEY* key = nullptr;
   X509* cert = nullptr;
   TestCert()
   {
      key = EVP_RSA_gen(2048);
      cert = X509_new();
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      // Valid for 3600 seconds from now, so no stored certificate can expire under the tests.
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
      X509_set_pubkey(cert, key);
      X509_NAME* n = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
      // Issuer equal to subject, together with signing by its own key, makes the certificate
      // self-signed.
      X509_set_issuer_name(cert, n);
      // Signing comes last because the signature covers the fields set above.
      X509_sign(cert, key, EVP_sha256());
   }
   ~TestCert()
   {
      X509_free(cert);
      EVP_PKEY_free(key);
   }
};

} // namespace

TEST(KernixHttp, TcpRequestCarriesMethodHeadersAndBody)
{
   TcpServer server;
   std::string seen;
   // The handler folds method, target, content type and body into one string, so a single
   // comparison checks the whole request.
   server.Run(1, [&](asio::ip::tcp::socket& s) {
      ServeOne(s, [&](const auto& req, auto& res) {
         seen = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                std::string(req["Content-Type"]) + " " + req.body();
         res.result(http::status::no_content);
      });
   });
   Ref<UserAgent> ua = CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", server.Port()).get());
   Request req;
   req.method = "PUT";
   req.path = "/kproxyd/config/json/tavd-endpoints.json";
   req.headers = {{"Content-Type", "application/json"}};
   req.body = "{\"a\":1}";
   Ref<Response> res = ua->Send(req);
   EXPECT_EQ(res->GetStatus(), 204);
   EXPECT_EQ(res->GetReason(), "No Content");
   EXPECT_EQ(seen, "PUT /kproxyd/config/json/tavd-endpoints.json application/json {\"a\":1}");
}

TEST(KernixHttp, NamedPipeWithCookiesAndAsyncWait)
{
   const TavTest::TempDir tmp("kernix-http");
   std::string dir = tmp.Path();
   std::string path = dir + "/proxy-wyd";
   asio::io_context io;
   // Binds and listens here, so the path can be connected to before the thread below has started.
   asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
   std::string cookieSeen;
   std::thread t([&] {
      // Two connections with one request each: the first reply hands out the cookie, the second
      // turn records what came back.
      for (int i = 0; i < 2; ++i) {
         asio::local::stream_protocol::socket s(io);
         acceptor.accept(s);
         ServeOne(s, [&](const auto& req, auto& res) {
            if (i == 0)
               res.set(http::field::set_cookie, "vmware_soap_session=abc; Path=/; HttpOnly");
            else
               cookieSeen = std::string(req[http::field::cookie]);
            res.body() = "ok" + std::to_string(i);
         });
      }
   });
   // The same agent sends both requests, and its cookie store has to carry the cookie from one to
   // the other.
   Ref<UserAgent> ua = CreateHttpUserAgent(CreateNamedPipeConnectionSpec(path, true).get(), CreateCookieStore("").get(),
                                           CreateHttp2ConnectionPool(nullptr, GetDefaultHttp2SvcCfg()).get());
   EXPECT_EQ(ua->Send(Request{})->GetBody(), "ok0");
   int calls = 0;
   Ref<PendingRequest> p = ua->SendAsync(Request{}, [&](Response* r, Exception* e) {
      ++calls;
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(r->GetBody(), "ok1");
   });
   // The callback must have run by the time Wait returns true, which is why calls can be read
   // below without a lock.
   ASSERT_TRUE(p->Wait(30ull * 1000000));
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(p->GetError(), nullptr);
   // The name and value return alone; the Path and HttpOnly attributes are instructions to the
   // client and are not sent back.
   EXPECT_EQ(cookieSeen, "vmware_soap_session=abc");
   t.join();
}

TEST(KernixHttp, TunnelThenPinnedTls)
{
   TestCert cert;
   Ref<SSL::KeyStore> keys(new SSL::KeyStore(cert.key, cert.cert));
   // Adds a second count to the key, and the next line to the certificate, so that TestCert's
   // destructor leaves one for the key store.
   EVP_PKEY_up_ref(cert.key);
   X509_up_ref(cert.cert);
   Ref<SSL::Context> serverCtx = SSL::CreateServerContext(keys.get(), false);
   std::string thumb = SSL::GetThumbprint(cert.cert);
   ASSERT_EQ(thumb.size(), 59u);

   TcpServer server;
   std::string connectSeen;
   // Both connections go through the same steps: the CONNECT request is read in clear, answered
   // with 200, and then the same socket carries the TLS handshake.
   server.Run(2, [&](asio::ip::tcp::socket& s) {
      boost::beast::flat_buffer buf;
      http::request<http::empty_body> connect;
      http::read(s, buf, connect);
      connectSeen = std::string(connect.method_string()) + " " + std::string(connect.target());
      http::response<http::empty_body> ok{http::status::ok, 11};
      http::write(s, ok);
      // The asio context takes over the handle it is given and frees it when destroyed. Without
      // the extra count the first connection would use up serverCtx's own reference, and the
      // second still needs it.
      SSL_CTX_up_ref(serverCtx->Get());
      asio::ssl::context ctx(serverCtx->Get());
      asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ctx);
      tls.handshake(asio::ssl::stream_base::server);
      ServeOne(tls, [](const auto&, auto& res) { res.body() = "secure"; });
   });

   Ref<ConnectionSpec> tcp = CreateTCPConnectionSpec("127.0.0.1", server.Port());
   Ref<ConnectionSpec> tunnel = CreateHttpTunnelConnectionSpec(tcp.get(), "127.0.0.1", "/agentTunnel");
   // The specs nest from the inside out: TLS runs in the tunnel, and the tunnel runs over TCP.
   Ref<ConnectionSpec> good =
      CreateSSLConnectionSpec(tunnel.get(), SSL::CreateClientContext().get(), "localhost", thumb, "localhost");
   EXPECT_EQ(CreateHttpUserAgent(good.get())->Send(Request{})->GetBody(), "secure");
   EXPECT_EQ(connectSeen, "CONNECT /agentTunnel");

   std::string wrong = thumb;
   // Swaps the first character for a different one in every case: A becomes B, and anything else
   // becomes A. The length stays the same, so the mismatch is in the value alone.
   wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
   Ref<ConnectionSpec> bad =
      CreateSSLConnectionSpec(tunnel.get(), SSL::CreateClientContext().get(), "localhost", wrong, "");
   EXPECT_THROW(CreateHttpUserAgent(bad.get())->Send(Request{}), Exception);
}

TEST(KernixHttp, RefusedTunnelAndSilentServerFail)
{
   TcpServer server;
   server.Run(2, [&](asio::ip::tcp::socket& s) {
      boost::beast::flat_buffer buf;
      http::request<http::empty_body> req;
      http::read(s, buf, req);
      // The tunnel agent sends CONNECT and is refused with 403; the plain agent's request falls
      // through to the silent part.
      if (req.method() == http::verb::connect) {
         http::response<http::empty_body> no{http::status::forbidden, 11};
         http::write(s, no);
         return;
      }
      // Says nothing until the client gives up and closes.
      char c;
      boost::system::error_code ec;
      // Returns when the client closes. The overload with an error code reports the end of the
      // stream without throwing.
      s.read_some(asio::buffer(&c, 1), ec);
   });
   Ref<ConnectionSpec> tcp = CreateTCPConnectionSpec("127.0.0.1", server.Port());
   Ref<UserAgent> tunnelUa = CreateHttpUserAgent(CreateHttpTunnelConnectionSpec(tcp.get(), "h", "/agentTunnel").get());
   // A try block is used in place of EXPECT_THROW because the message is checked too: it must
   // carry the proxy's status. ADD_FAILURE catches a Send that returns normally.
   try {
      tunnelUa->Send(Request{});
      ADD_FAILURE();
   } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("403"), std::string::npos) << e.what();
   }
   Ref<UserAgent> ua = CreateHttpUserAgent(tcp.get());
   ua->SetTimeout(200000);
   // Naming the derived type matters: some other connection error would not satisfy this check.
   EXPECT_THROW(ua->Send(Request{}), TimeoutException);
}
