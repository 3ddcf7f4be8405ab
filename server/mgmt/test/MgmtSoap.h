// Calls on the server's managed objects as the endpoint makes them: SOAP text
// in a session, through the adapter server's validator, answered as text.
#pragma once

#include <string>

#include "platform/zulat/Soap.h"
#include "server/core/ManagedObjectServer.h"
#include "types/TavReplica.h"

namespace MgmtTest {

struct Answer {
   int status = 0;
   std::string fault;  // the fault's wire type name; "" on success
   std::string reason; // the fault's message
   Kernix::Ref<Zulat::Any> result;
};

inline Answer Call(Zulat::Session* session, Zulat::ManagedObjectType* type, const std::string& moId, const char* method,
                   const Zulat::ArgVector& args = {})
{
   const Zulat::ManagedMethod* m = type->FindMethod(method);
   EXPECT_NE(m, nullptr) << method;
   Kernix::Ref<Zulat::MoRef> self(Zulat::MakeMoRef(type->GetName(), moId));
   Zulat::ArgVector full = args;
   full.resize(m->GetParamCount());
   const std::string request = Zulat::Soap::SerializeRequest(*self, m, full);
   Answer a;
   const std::string text = Zulat::Soap::HandleRequest(
      request, [](const Zulat::MoRef& ref) { return TavServer::ManagedObjectServer::LookupObject(ref.GetId()); },
      session, a.status);
   try {
      Zulat::Soap::ParseResponse(text, m, a.result);
   } catch (const Zulat::MethodFault::Exception& e) {
      a.fault = e.GetFault()->_GetType()->GetName();
      a.reason = e.GetFault()->GetMessage();
   }
   return a;
}

inline Zulat::ArgVector Strings(std::initializer_list<std::string> values)
{
   Zulat::ArgVector out;
   for (const std::string& v : values)
      out.push_back(Zulat::Box::Of(v));
   return out;
}

} // namespace MgmtTest
