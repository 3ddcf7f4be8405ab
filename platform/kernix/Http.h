// HTTP status codes used by the managed-object runtime and its callers.
#pragma once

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

} // namespace Kernix::Http
