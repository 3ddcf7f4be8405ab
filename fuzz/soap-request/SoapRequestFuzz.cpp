// libFuzzer target: the bytes a stranger sends to the managed-object
// endpoint, up to the session check: the HTTP head and body through the
// endpoint's parser and limits, the session its cookie names, the SOAP
// request and the call validator the server installs. No object is
// registered, so a call the validator lets through finds none. Whatever the
// input, the answer is an HTTP response; nothing may crash, hang or leak,
// and no session is kept for a caller that did not log in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/zulat/Session.h"
#include "platform/zulat/TypeInfoLoader.h"
#include "server/core/ManagedObjectRequest.h"
#include "server/mgmt/AuthSessionValidator.h"
#include "types/TavReplica.h"

namespace {

bool Init()
{
   Zulat::InitializeStaticTypes();
   Kernix::Ref<TavServer::AuthSessionValidator> validator(
      new TavServer::AuthSessionValidator(TavServer::AuthSessionValidator::BuildPreAuthorizedList()));
   Zulat::GetAdapterServer()->SetValidator(validator);
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static const bool init = Init();
   (void)init;
   namespace http = boost::beast::http;
   using namespace TavServer;
   ManagedObjectRequest::Parser parser;
   ManagedObjectRequest::ApplyLimits(parser);
   parser.eager(true);
   boost::beast::error_code ec;
   size_t used = 0;
   while (!parser.is_done() && used < size) {
      const size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
      if (ec == http::error::need_more) {
         ec = {};
         break;
      }
      if (ec || n == 0)
         break;
      used += n;
   }
   // The peer closed after its bytes: a body without a length ends here.
   if (!ec && !parser.is_done())
      parser.put_eof(ec);
   if (!ec && !parser.is_done())
      return 0; // the endpoint would still be waiting for the rest
   bool keepAlive = false;
   ManagedObjectRequest::Answer(
      ec, parser.get(), [](const Zulat::MoRef&) { return Kernix::Ref<Zulat::ManagedObject>(); }, keepAlive);
   if (Zulat::GetAdapterServer()->SessionCount() != 0)
      std::abort(); // a caller that cannot log in left a session behind
   return 0;
}
