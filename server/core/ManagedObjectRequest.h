// ManagedObjectRequest: what the managed-object endpoint does with the
// bytes of one HTTP request, apart from the socket: the parser's limits, the
// session the request runs in, the SOAP dispatch and the answer.
//
// Sessions: a request runs in the kept session its cookie kSessionCookie
// names. A request without a live one runs in a new session that is kept
// only when a login succeeded in it; then the answer's Set-Cookie names it.
// So a caller that does not log in leaves nothing behind, and no number of
// such callers can push a logged-in session out of the table.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/kernix/Config.h"
#include "platform/zulat/Soap.h"

namespace TavServer::ManagedObjectRequest {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline constexpr const char* kSessionCookie = "tav_session";

// A request head over 64 KiB or a body over 4 MiB is refused with 413.
void ApplyLimits(Parser& parser);

// The answer to a request the parser finished (parseError clear) or
// refused (parseError set: 413 for a limit, else 400). keepAlive tells
// whether the connection may carry another request; it is false after a
// parse error, since where the next request would start is unknown.
Response Answer(const boost::beast::error_code& parseError, const Request& req, const Zulat::Soap::Resolver& resolve,
                bool& keepAlive);
// The same for an endpoint that may answer later (a pending wait of the
// property collector answers from another thread): done runs exactly
// once, with the answer and whether the connection may carry another
// request, on this thread or on the one that answers. connection names the
// endpoint's connection to the collector, which cancels a wait on it when
// the endpoint ends it (ServedPropertyCollector.h); 0 for none.
using Done = std::function<void(Response response, bool keepAlive)>;
void AnswerAsync(const boost::beast::error_code& parseError, const Request& req, const Zulat::Soap::Resolver& resolve,
                 Done done, uint64_t connection = 0);

// The id of the session the request's cookie names ("" for none), whether
// or not that session is still kept.
std::string CookieSessionId(const Request& req);

// A SOAP fault answer (500, Fault::SystemError with reason) that closes the
// connection: the call was read but not served, and may be asked again.
Response Refusal(const Request& req, const std::string& reason);

// The session limits of the adapter server from the "kernix/soap" node of
// the application's configuration: maxSessionCount (sessions kept at most)
// and sessionTimeout (minutes a kept session lives unused). A key that is
// absent keeps its default; one that is not a whole number above 0 is
// logged with its key and keeps its default too. soap may be null (both
// defaults).
void ApplySessionLimits(const Kernix::Service::Config* soap);

} // namespace TavServer::ManagedObjectRequest
