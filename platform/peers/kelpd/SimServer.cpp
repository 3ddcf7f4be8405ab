/*
 * Carries a SOAP call from an accepted connection to its handler and back, with one detached
 * thread per connection. A TCP connection is first checked for a request to switch to TLS; then,
 * as on a unix-domain socket, requests are read in a loop and Respond passes each POST to
 * Dispatch. Dispatch logs the call, applies the delay or fault the inventory plans for it, checks
 * the session and runs the handler from the static table. One mutex guards the cached inventory,
 * the session set and the log file; it is not recursive, so Inventory, Log and the session methods
 * must be called without it held.
 */
#include "platform/peers/kelpd/SimServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace PeerSim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr const char* kCookie = "simsession";

struct Entry {
   Handler handler;
   bool needsSession;
};

// A function-local static, so that it exists when the first static Registrar of another source
// file runs, whatever the order of initialization. Calls read it without a lock, which relies on
// registration being finished before serving starts.
std::map<std::string, Entry>& Table()
{
   static std::map<std::string, Entry> t;
   return t;
}

// A file that cannot be opened reads as an empty string, which Inventory then treats as a failed
// parse.
std::string ReadAll(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream os;
   os << in.rdbuf();
   return os.str();
}

std::string CookieValue(const std::string& header)
{
   std::string key = std::string(kCookie) + "=";
   size_t p = header.find(key);
   if (p == std::string::npos)
      return "";
   // In "simsession=abc; x=1" the key starts at 0 and is 11 long and the semicolon is at 14, so 3
   // characters are taken. Without a semicolon the value runs to the end.
   size_t e = header.find(';', p);
   return header.substr(p + key.size(), e == std::string::npos ? std::string::npos : e - p - key.size());
}


// The session string belongs to the connection and lives across its requests. A cookie replaces
// it; without one, a session started earlier on the same connection still counts.
http::response<http::string_body> Respond(Server& server, const http::request<http::string_body>& req,
                                          std::string& session, bool overTls)
{
   http::response<http::string_body> res;
   res.version(11);
   res.keep_alive(req.keep_alive());
   std::string cookie = CookieValue(std::string(req[http::field::cookie]));
   if (!cookie.empty())
      session = cookie;
   std::string target(req.target());
   if (req.method() == http::verb::get && target.find("/versions?ns=") != std::string::npos) {
      // Everything after "ns=" is taken as the namespace, without decoding.
      std::string ns = target.substr(target.find("ns=") + 3);
      std::ostringstream os;
      if (server.GetOptions().versions) {
         for (const std::string& v : server.GetOptions().versions(*server.Inventory(), ns))
            os << v << "\n";
      }
      // No lines, whether the namespace is unknown or no versions function was given, becomes a
      // 404.
      res.result(os.str().empty() ? http::status::not_found : http::status::ok);
      res.body() = os.str();
   } else if (req.method() == http::verb::post) {
      int status = 200;
      std::string setCookie;
      res.body() = server.Dispatch(req.body(), session, overTls, setCookie, status);
      res.result(static_cast<http::status>(status));
      res.set(http::field::content_type, "text/xml; charset=utf-8");
      if (!setCookie.empty())
         res.set(http::field::set_cookie, std::string(kCookie) + "=" + setCookie + "; Path=/");
   } else {
      res.result(http::status::not_found);
   }
   // Sets the content length from the body, so it has to come after the body is filled in.
   res.prepare_payload();
   return res;
}

} // namespace

void Throw(const std::string& type, const std::string& message) { throw Fault{type, message, Zulat::SoapNode(type)}; }

const Zulat::SoapNode* CallContext::Arg(const std::string& name) const
{
   for (const Zulat::SoapNode& a : call.args) {
      if (a.name == name)
         return &a;
   }
   return nullptr;
}

// An absent argument and an empty one both give an empty string; use Arg where the difference
// matters.
std::string CallContext::ArgText(const std::string& name) const
{
   const Zulat::SoapNode* a = Arg(name);
   return a ? a->text : std::string();
}

Registrar::Registrar(const std::string& method, Handler handler, bool needsSession)
{
   // A second registration of the same method replaces the first.
   Table()[method] = Entry{std::move(handler), needsSession};
}

// Recurses through the value. {"@type": "T", "a": [1, 2]} becomes a node of type T with two
// children named a, with the texts 1 and 2. A null leaves the node empty.
Zulat::SoapNode FromJson(const std::string& name, const rapidjson::Value& v)
{
   Zulat::SoapNode n(name);
   if (v.IsObject()) {
      for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
         std::string key = it->name.GetString();
         if (key == "@type") {
            n.type = it->value.IsString() ? it->value.GetString() : "";
         } else if (it->value.IsArray()) {
            for (const auto& e : it->value.GetArray())
               n.children.push_back(FromJson(key, e));
         } else {
            n.children.push_back(FromJson(key, it->value));
         }
      }
   } else if (v.IsString()) {
      n.text = v.GetString();
   } else if (v.IsBool()) {
      // The integer tests come before the general number test, which is true for integers too and
      // would turn 5 into "5.000000".
      n.text = v.GetBool() ? "true" : "false";
   } else if (v.IsInt64()) {
      n.text = std::to_string(v.GetInt64());
   } else if (v.IsUint64()) {
      n.text = std::to_string(v.GetUint64());
   } else if (v.IsNumber()) {
      n.text = std::to_string(v.GetDouble());
   } else if (v.IsArray()) {
      // Reached only for an array without a member name of its own: the outermost value or an
      // array directly inside another.
      for (const auto& e : v.GetArray())
         n.children.push_back(FromJson("item", e));
   }
   return n;
}

Server::Server(Options options)
   : _options(std::move(options))
{}

// Returns the cached document, parsing the file again only when its time or size differs. If the
// file disappears later, the last document stays in use.
std::shared_ptr<const rapidjson::Document> Server::Inventory()
{
   std::lock_guard<std::mutex> g(_lock);
   struct stat st {};
   bool exists = ::stat(_options.inventoryPath.c_str(), &st) == 0;
   auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
   if (!_inventory || (exists && (mtime != _inventoryTime || st.st_size != _inventorySize))) {
      // A new document each time, because callers may still be reading the old one through their
      // shared pointers.
      auto doc = std::make_shared<rapidjson::Document>();
      std::string text = exists ? ReadAll(_options.inventoryPath) : "{}";
      doc->Parse(text.c_str());
      if (doc->HasParseError() || !doc->IsObject()) {
         // A half-written file: keep the last good one until it is whole.
         if (_inventory)
            return _inventory;
         // Only a first read gets here with bad content; it starts from an empty inventory.
         doc->Parse("{}");
      }
      _inventory = doc;
      _inventoryTime = mtime;
      // The size -1 stands for no file, so a file that appears later counts as a change whatever
      // its length.
      _inventorySize = exists ? st.st_size : -1;
      int64_t epoch =
         doc->HasMember("sessionEpoch") && (*doc)["sessionEpoch"].IsInt64() ? (*doc)["sessionEpoch"].GetInt64() : 0;
      // The epoch starts at 0, and an absent key also reads as 0. Removing a nonzero epoch from
      // the file therefore ends the sessions just as changing it does.
      if (epoch != _epoch) {
         _epoch = epoch;
         _sessions.clear();
      }
   }
   return _inventory;
}

// Built anew from the current inventory at each call. The model function runs outside the server's
// lock.
ObjectModel Server::Model()
{
   std::shared_ptr<const rapidjson::Document> inv = Inventory();
   return _options.model ? _options.model(*inv) : ObjectModel{};
}

void Server::Log(const std::string& line)
{
   // The lock keeps lines from different connections apart; opening and closing the file for each
   // line means the line is written out before the call returns.
   std::lock_guard<std::mutex> g(_lock);
   if (_options.logPath.empty())
      return;
   std::ofstream out(_options.logPath, std::ios::app);
   out << line << "\n";
}

std::string Server::NewSession()
{
   // Applies a pending epoch change before the new id is stored; otherwise the next reload would
   // clear the session just made. It must precede the lock, which Inventory takes itself.
   Inventory();
   std::lock_guard<std::mutex> g(_lock);
   std::random_device rd;
   std::string id = std::to_string(++_sessionCounter) + "-" + std::to_string(rd()) + std::to_string(rd());
   _sessions.insert(id);
   return id;
}

bool Server::IsSession(const std::string& id)
{
   // Rereads a changed file first, so a new epoch ends old sessions at the very next check.
   Inventory();
   std::lock_guard<std::mutex> g(_lock);
   return !id.empty() && _sessions.count(id) != 0;
}

// Turns exceptions derived from std::exception, and Fault, into a SOAP fault with status 500, so a
// failed call does not end the connection.
std::string Server::Dispatch(const std::string& body, std::string& sessionId, bool overTls, std::string& setCookie,
                             int& status)
{
   // Stands in the log for a body that fails before its method is known.
   std::string method = "?";
   try {
      Zulat::SoapCall call = Zulat::ParseSoapCall(body);
      method = call.method;
      const std::string opId = call.context ? call.context->Get("operationID") : std::string();
      // Logged before any check, so refused and faulted calls appear in the log as well.
      Log(method + " " + call.self->GetId() + (opId.empty() ? std::string() : " operationID=" + opId));
      auto it = Table().find(method);
      if (it == Table().end())
         Throw("NotSupported", "Method " + method + " is not simulated");
      // One document serves both the delay and the fault: a file rewritten during the delay does
      // not change which fault this call gets.
      std::shared_ptr<const rapidjson::Document> inv = Inventory();
      if (inv->HasMember("delaysMs") && (*inv)["delaysMs"].IsObject() && (*inv)["delaysMs"].HasMember(method.c_str())) {
         std::this_thread::sleep_for(std::chrono::milliseconds((*inv)["delaysMs"][method.c_str()].GetInt64()));
      }
      // Comes before the session check and the handler, so a planned fault is answered even
      // without a session and the handler has no effect.
      if (inv->HasMember("faults") && (*inv)["faults"].IsObject() && (*inv)["faults"].HasMember(method.c_str())) {
         const rapidjson::Value& f = (*inv)["faults"][method.c_str()];
         Fault fault;
         fault.type = f.HasMember("type") ? f["type"].GetString() : "RuntimeFault";
         fault.message = f.HasMember("message") ? f["message"].GetString() : "";
         fault.members = f.HasMember("members") ? FromJson(fault.type, f["members"]) : Zulat::SoapNode(fault.type);
         throw fault;
      }
      // Checked after the delay, so a session ended while the call was waiting is refused.
      if (it->second.needsSession && !IsSession(sessionId))
         Throw("NotAuthenticated", "The session is not authenticated");
      CallContext ctx{*this, call, sessionId, overTls, {}};
      Zulat::SoapNode result = it->second.handler(ctx);
      // The context holds a copy of the session id, so a new session is passed back here twice:
      // for the response's cookie and for later requests on this connection.
      if (!ctx.setCookie.empty()) {
         setCookie = ctx.setCookie;
         sessionId = ctx.setCookie;
      }
      status = 200;
      bool isVoid = result.text.empty() && result.children.empty() && result.type.empty();
      return Zulat::WriteSoapResult(method, isVoid ? nullptr : &result);
   } catch (const Fault& f) {
      Log("fault " + method + " " + f.type);
      status = 500;
      return Zulat::WriteSoapFault(f.type, f.message, f.members);
   } catch (const std::exception& e) {
      Log("fault " + method + " InvalidRequest " + e.what());
      status = 500;
      return Zulat::WriteSoapFault("InvalidArgument", e.what(), Zulat::SoapNode("InvalidArgument"));
   }
}

template <class Stream>
void Server::ServeStream(Stream& stream, bool overTls, bool /*allowTunnel*/)
{
   // Kept outside the loop because a read may already take in the start of the next request.
   beast::flat_buffer buf;
   std::string session;
   for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buf, req, ec);
      if (ec)
         return;
      http::response<http::string_body> res = Respond(*this, req, session, overTls);
      http::write(stream, res, ec);
      if (ec || !req.keep_alive())
         return;
   }
}

// Takes ownership of the descriptor; the socket closes it on every way out. The connection has its
// own io_context, so threads share none.
void Server::ServeTcpConnection(int fd)
{
   asio::io_context io;
   asio::ip::tcp::socket socket(io, asio::ip::tcp::v4(), fd);
   beast::flat_buffer buf;
   http::request_parser<http::empty_body> head;
   boost::system::error_code ec;
   // Peek at the first request: a CONNECT to the tunnel path turns the
   // connection into TLS; anything else is served in the clear.
   http::read_header(socket, buf, head, ec);
   if (ec)
      return;
   auto& req = head.get();
   if (req.method() == http::verb::connect) {
      // The tunnel needs both a configured path that matches the target and a certificate;
      // otherwise the client gets a 404 and the connection ends.
      bool ok =
         !_options.tunnelPath.empty() && std::string(req.target()) == _options.tunnelPath && !_options.certPath.empty();
      http::response<http::empty_body> res{ok ? http::status::ok : http::status::not_found, 11};
      // The answer goes out in the clear before the handshake; the client must wait for it before
      // sending its first TLS bytes.
      http::write(socket, res, ec);
      if (!ok || ec)
         return;
      asio::ssl::context ctx(asio::ssl::context::tls_server);
      ctx.use_certificate_chain_file(_options.certPath);
      ctx.use_private_key_file(_options.keyPath, asio::ssl::context::pem);
      asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ctx);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
         Log("tls handshake failed: " + ec.message());
         return;
      }
      ServeStream(tls, true, false);
      return;
   }
   // Serve the first request with its body, then go on with the stream.
   http::request_parser<http::string_body> full(std::move(head));
   http::read(socket, buf, full, ec);
   if (ec)
      return;
   http::request<http::string_body> first = full.release();
   std::string session;
   http::response<http::string_body> res = Respond(*this, first, session, false);
   http::write(socket, res, ec);
   if (ec || !first.keep_alive())
      return;
   ServeStream(socket, false, false);
}

void Server::ServeTcp(int port, const std::string& portFile)
{
   asio::io_context io;
   asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
   // With port 0 the system picks a free one, so the actual port is asked of the acceptor. It is
   // stored before the port file appears.
   _listenPort = acceptor.local_endpoint().port();
   {
      // Written under a temporary name, closed by the end of this block and then renamed, so a
      // reader waiting for the file never sees it without the port.
      std::ofstream out(portFile + ".tmp");
      out << acceptor.local_endpoint().port() << "\n";
   }
   ::rename((portFile + ".tmp").c_str(), portFile.c_str());
   for (;;) {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      // Detaches the descriptor from this loop's io_context so that the connection's thread can
      // wrap it in its own.
      int fd = s.release();
      std::thread([this, fd] {
         // An exception leaving a thread function would end the whole process, so it is logged
         // here and only this connection is lost.
         try {
            ServeTcpConnection(fd);
         } catch (const std::exception& e) {
            Log(std::string("connection failed: ") + e.what());
         }
      }).detach();
   }
}

// Removes a leftover socket file first, since binding to an existing path fails. There is no TLS
// tunnel here: a CONNECT is answered with 404 by Respond.
void Server::ServeUnix(const std::string& path)
{
   asio::io_context io;
   ::unlink(path.c_str());
   asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
   for (;;) {
      // Shared so the thread's copy keeps the socket open after this iteration. The socket still
      // refers to the io_context above, which lasts because the loop does not end normally.
      auto s = std::make_shared<asio::local::stream_protocol::socket>(io);
      acceptor.accept(*s);
      std::thread([this, s] {
         try {
            ServeStream(*s, false, false);
         } catch (const std::exception& e) {
            Log(std::string("connection failed: ") + e.what());
         }
      }).detach();
   }
}

} // namespace PeerSim
