#include "tests/support/SoapTestClient.h"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "types/TavReplica.h"

namespace TavTest {

namespace asio = boost::asio;
namespace http = boost::beast::http;

SoapTestClient::Answer SoapTestClient::Call(Zulat::ManagedObjectType* type, const std::string& moId, const char* method,
                                            Zulat::ArgVector args)
{
   const Zulat::ManagedMethod* m = type->FindMethod(method);
   if (m == nullptr) {
      throw std::runtime_error(std::string("no method ") + method);
   }
   args.resize(m->GetParamCount());
   Kernix::Ref<Zulat::MoRef> self(Zulat::MakeMoRef(type->GetName(), moId));
   Answer a;
   const std::string reply = Post(Zulat::Soap::SerializeRequest(*self, m, args, nullptr), a.status);
   try {
      Zulat::Soap::ParseResponse(reply, m, a.result);
   } catch (const Zulat::MethodFault::Exception& e) {
      a.faultObj = e.GetFault();
      a.fault = e.GetFault()->_GetType()->GetName();
   }
   return a;
}

bool SoapTestClient::Login(const std::string& serviceId, const std::string& token)
{
   Answer a = Call<Tav::Replica::SessionManager>(
      "TavSessionManager", "loginByJWT",
      {Zulat::Box::Of(serviceId), Zulat::Box::Of(std::string("1")), Zulat::Box::Of(token)});
   return a.fault.empty();
}

std::string SoapTestClient::Post(const std::string& body, int& status)
{
   asio::io_context io;
   asio::local::stream_protocol::socket s(io);
   s.connect(asio::local::stream_protocol::endpoint(_path));
   http::request<http::string_body> req(http::verb::post, "/tav", 11);
   req.set(http::field::host, "localhost");
   req.set(http::field::content_type, "text/xml");
   if (!_cookie.empty()) {
      req.set(http::field::cookie, _cookie);
   }
   req.body() = body;
   req.prepare_payload();
   http::write(s, req);
   boost::beast::flat_buffer buffer;
   http::response<http::string_body> res;
   http::read(s, buffer, res);
   status = static_cast<int>(res.result_int());
   const auto setCookie = res[http::field::set_cookie];
   if (!setCookie.empty()) {
      std::string c(setCookie.data(), setCookie.size());
      _cookie = c.substr(0, c.find(';'));
   }
   return res.body();
}

} // namespace TavTest
