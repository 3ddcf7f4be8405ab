#include "server/core/ManagedObjectRequest.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <utility>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/kernix/Logger.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/Session.h"
#include "shared/TavLogger.h"

namespace TavServer::ManagedObjectRequest {

namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxRequestBytes = 4 << 20;
constexpr size_t kMaxHeadBytes = 64 * 1024;

// The ids the request's cookie header names for the session, in order.
std::vector<std::string> CookieIds(const Request& req)
{
   std::vector<std::string> ids;
   const auto header = req[http::field::cookie];
   const std::string_view cookies(header.data(), header.size());
   const std::string key = std::string(kSessionCookie) + "=";
   size_t pos = 0;
   while (pos < cookies.size()) {
      size_t end = cookies.find(';', pos);
      if (end == std::string_view::npos)
         end = cookies.size();
      std::string_view item = cookies.substr(pos, end - pos);
      while (!item.empty() && item.front() == ' ')
         item.remove_prefix(1);
      if (item.substr(0, key.size()) == key)
         ids.emplace_back(item.substr(key.size()));
      pos = end + 1;
   }
   return ids;
}

// The kept session the request's cookie names; null when it names none.
Kernix::Ref<Zulat::Session> CookieSession(const Request& req)
{
   for (const std::string& id : CookieIds(req)) {
      if (Kernix::Ref<Zulat::Session> s = Zulat::GetAdapterServer()->FindSession(id))
         return s;
   }
   return nullptr;
}

// A Fault::SystemError answer saying why.
std::string SystemErrorFault(const std::string& reason)
{
   Kernix::Ref<Zulat::Fault::SystemError> fault(new Zulat::Fault::SystemError(reason));
   fault->SetMessage(reason);
   return Zulat::Soap::SerializeFault(fault.get());
}

// A whole number of at least 1 under key, else nothing (logged when the
// key is there).
bool PositiveSetting(const Kernix::Service::Config& soap, const char* key, int32_t& out)
{
   if (!soap.Exists(key))
      return false;
   int32_t v = 0;
   if (soap.GetInt32(key, v) && v > 0) {
      out = v;
      return true;
   }
   std::string text;
   soap.GetString(key, text);
   Kernix::Service::Log(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING,
                        "Ignoring kernix/soap/%1 '%2': not a whole number above 0", key, text);
   return false;
}

} // namespace

std::string CookieSessionId(const Request& req)
{
   std::vector<std::string> ids = CookieIds(req);
   return ids.empty() ? std::string() : ids.front();
}

Response Refusal(const Request& req, const std::string& reason)
{
   Response response;
   response.version(req.version() != 0 ? req.version() : 11);
   response.body() = SystemErrorFault(reason);
   response.result(http::status::internal_server_error);
   response.set(http::field::content_type, "text/xml; charset=utf-8");
   response.keep_alive(false);
   response.prepare_payload();
   return response;
}

void ApplyLimits(Parser& parser)
{
   parser.body_limit(kMaxRequestBytes);
   parser.header_limit(kMaxHeadBytes);
}

void AnswerAsync(const boost::beast::error_code& parseError, const Request& req, const Zulat::Soap::Resolver& resolve,
                 Done done, uint64_t connection)
{
   Response response;
   bool keepAlive = false;
   auto finish = [](Response& r, bool keep) {
      r.keep_alive(keep);
      r.prepare_payload();
   };
   if (parseError == http::error::body_limit || parseError == http::error::header_limit) {
      response.result(http::status::payload_too_large);
   } else if (parseError) {
      response.result(http::status::bad_request);
   } else {
      response.version(req.version());
      keepAlive = req.keep_alive();
      if (req.method() == http::verb::post) {
         Kernix::Ref<Zulat::Session> session = CookieSession(req);
         const bool fresh = !session;
         if (fresh)
            session = Zulat::GetAdapterServer()->NewSession();
         Zulat::Soap::HandleRequestAsync(
            req.body(), resolve, session.get(),
            [response = std::move(response), keepAlive, session, fresh, finish,
             done = std::move(done)](std::string text, int status) mutable {
               response.body() = std::move(text);
               // A new session is worth keeping only once somebody logged
               // in on it: the call was a login that succeeded. A user past
               // its share of the table is refused, and left logged out.
               std::string refused;
               if (fresh && session->GetAuthData()) {
                  if (Zulat::GetAdapterServer()->KeepSession(session, &refused)) {
                     response.set(http::field::set_cookie,
                                  std::string(kSessionCookie) + "=" + session->GetId() + "; Path=/; HttpOnly");
                  } else {
                     session->ClearAuthData();
                     response.body() = SystemErrorFault(refused);
                     status = 500;
                  }
               }
               response.result(static_cast<http::status>(status));
               response.set(http::field::content_type, "text/xml; charset=utf-8");
               finish(response, keepAlive);
               done(std::move(response), keepAlive);
            },
            connection);
         return;
      }
      response.result(http::status::method_not_allowed);
   }
   finish(response, keepAlive);
   done(std::move(response), keepAlive);
}

Response Answer(const boost::beast::error_code& parseError, const Request& req, const Zulat::Soap::Resolver& resolve,
                bool& keepAlive)
{
   std::promise<std::pair<Response, bool>> answered;
   AnswerAsync(parseError, req, resolve, [&answered](Response r, bool keep) {
      answered.set_value({std::move(r), keep});
   });
   auto [response, keep] = answered.get_future().get();
   keepAlive = keep;
   return std::move(response);
}

void ApplySessionLimits(const Kernix::Service::Config* soap)
{
   int32_t maxSessions = static_cast<int32_t>(Zulat::kDefaultMaxSessions);
   int32_t idleMinutes =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::minutes>(Zulat::kDefaultSessionIdleLimit).count());
   if (soap != nullptr) {
      PositiveSetting(*soap, "maxSessionCount", maxSessions);
      PositiveSetting(*soap, "sessionTimeout", idleMinutes);
   }
   Zulat::GetAdapterServer()->SetSessionLimits(static_cast<size_t>(maxSessions), std::chrono::minutes(idleMinutes));
}

} // namespace TavServer::ManagedObjectRequest
