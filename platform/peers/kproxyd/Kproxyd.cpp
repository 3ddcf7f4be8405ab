// kproxyd: a stand-in for the configuration service of the host's reverse
// proxy, for tests and the demo.
//
// It serves plain HTTP/1.1 on 127.0.0.1 (port 549 unless told otherwise) and
// keeps the JSON documents it is given under /kproxyd/config/json/<name>:
//  - PUT with "Content-Type: application/json" and a body that is one JSON
//    value stores the body as <dir>/<name> (written whole, then renamed into
//    place) and answers 204; a body that is no JSON answers 400.
//  - DELETE removes the document and answers 204, or 404 when there is none.
//  - GET answers 200 with the document, or 404.
// Every request is appended to <dir>/requests.log as "<METHOD> <path>
// <status>". The answer can be changed while the program runs: before each
// request it reads the control file (when given), whose lines "PUT <status>"
// and "DELETE <status>" answer that method with the status without storing
// or removing anything, and "delay <ms>" waits before answering.
//
//   kproxyd [--port N] [--dir DIR] [--control FILE] [--port-file FILE]
//
// --dir defaults to $TAVD_HOST_ROOT/var/run/kproxyd. --port 0 takes a free
// port; --port-file receives the port once the program listens. SIGTERM or
// SIGINT ends the program.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidjson/document.h>

#include "platform/helpers/HostRoot.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr const char* kPrefix = "/kproxyd/config/json/";

struct Options {
   int port = 549;
   std::string dir;
   std::string control;
   std::string portFile;
};

struct Control {
   int putStatus = 0; // 0: normal answer
   int deleteStatus = 0;
   int delayMs = 0;
};

Control ReadControl(const std::string& path)
{
   Control c;
   if (path.empty())
      return c;
   std::ifstream in(path);
   std::string word;
   int value = 0;
   while (in >> word >> value) {
      if (word == "PUT") {
         c.putStatus = value;
      } else if (word == "DELETE") {
         c.deleteStatus = value;
      } else if (word == "delay") {
         c.delayMs = value;
      }
   }
   return c;
}

bool WriteWhole(const std::string& path, const std::string& text)
{
   const std::string tmp = path + ".new";
   {
      std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
      out << text;
      if (!out.flush())
         return false;
   }
   return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void AppendLog(const Options& o, const std::string& line)
{
   std::ofstream out(o.dir + "/requests.log", std::ios::app);
   out << line << "\n";
}

// A plain document name: no folder parts.
bool ValidName(const std::string& name)
{
   return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

http::response<http::string_body> Answer(const Options& o, const http::request<http::string_body>& req)
{
   http::response<http::string_body> res;
   res.version(11);
   res.keep_alive(false);
   const std::string target(req.target());
   const Control control = ReadControl(o.control);
   if (control.delayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(control.delayMs));

   auto status = [&](http::status s) {
      res.result(s);
      res.prepare_payload();
      return res;
   };
   if (target.compare(0, std::strlen(kPrefix), kPrefix) != 0 || !ValidName(target.substr(std::strlen(kPrefix))))
      return status(http::status::not_found);
   const std::string path = o.dir + "/" + target.substr(std::strlen(kPrefix));

   if (req.method() == http::verb::put) {
      if (control.putStatus)
         return status(static_cast<http::status>(control.putStatus));
      rapidjson::Document doc;
      if (req[http::field::content_type] != "application/json" || doc.Parse(req.body().c_str()).HasParseError())
         return status(http::status::bad_request);
      return status(WriteWhole(path, req.body()) ? http::status::no_content : http::status::internal_server_error);
   }
   if (req.method() == http::verb::delete_) {
      if (control.deleteStatus)
         return status(static_cast<http::status>(control.deleteStatus));
      return status(::unlink(path.c_str()) == 0 ? http::status::no_content : http::status::not_found);
   }
   if (req.method() == http::verb::get) {
      std::ifstream in(path, std::ios::binary);
      if (!in)
         return status(http::status::not_found);
      std::ostringstream text;
      text << in.rdbuf();
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = text.str();
      res.prepare_payload();
      return res;
   }
   return status(http::status::method_not_allowed);
}

void Serve(const Options& o, asio::ip::tcp::socket socket)
{
   beast::error_code ec;
   beast::flat_buffer buffer;
   http::request<http::string_body> req;
   http::read(socket, buffer, req, ec);
   if (ec)
      return;
   http::response<http::string_body> res = Answer(o, req);
   AppendLog(o, std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                   std::to_string(res.result_int()));
   http::write(socket, res, ec);
   socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

int Usage()
{
   std::fprintf(stderr, "usage: kproxyd [--port N] [--dir DIR] [--control FILE] [--port-file FILE]\n");
   return 2;
}

} // namespace

int main(int argc, char** argv)
{
   Options o;
   for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc)
         return Usage();
      const std::string value = argv[++i];
      if (arg == "--port") {
         o.port = std::atoi(value.c_str());
      } else if (arg == "--dir") {
         o.dir = value;
      } else if (arg == "--control") {
         o.control = value;
      } else if (arg == "--port-file") {
         o.portFile = value;
      } else {
         return Usage();
      }
   }
   if (o.dir.empty()) {
      o.dir = Plat::HostPath("/var/run/kproxyd");
      ::mkdir(o.dir.c_str(), 0755);
   }
   try {
      asio::io_context io;
      asio::ip::tcp::acceptor acceptor(
         io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)));
      const int port = acceptor.local_endpoint().port();
      if (!o.portFile.empty() && !WriteWhole(o.portFile, std::to_string(port) + "\n")) {
         std::fprintf(stderr, "kproxyd: cannot write %s\n", o.portFile.c_str());
         return 1;
      }
      std::fprintf(stderr, "kproxyd: listening on 127.0.0.1:%d, documents in %s\n", port, o.dir.c_str());
      for (;;) {
         asio::ip::tcp::socket socket(io);
         acceptor.accept(socket);
         Serve(o, std::move(socket));
      }
   } catch (const std::exception& e) {
      std::fprintf(stderr, "kproxyd: %s\n", e.what());
      return 1;
   }
}
