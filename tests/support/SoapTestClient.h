// SoapTestClient: one management client of a started tavd-bin, calling
// managed-object methods as SOAP requests over the endpoint's unix socket.
// Its session cookie is kept across calls; each call uses a connection of its
// own (the endpoint keeps the login in the session, not in the connection).
// The session is the management tool's (TavTools::TavSoapClient); this client
// adds raw calls whose answer keeps the HTTP status and names the fault, as
// tests check them, where the tool's stubs throw.
//
// One client is used by one test thread. Not copyable.
#pragma once

#include <string>

#include "platform/zulat/Dispatch.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Soap.h"
#include "platform/zulat/Stub.h"
#include "tools/soap/TavSoapClient.h"
#include "types/TavReplica.h"

namespace TavTest {

class SoapTestClient {
public:
   explicit SoapTestClient(std::string socketPath)
      : _session(std::move(socketPath))
   {}
   SoapTestClient(const SoapTestClient&) = delete;
   SoapTestClient& operator=(const SoapTestClient&) = delete;

   struct Answer {
      int status = 0;
      std::string fault;                        // wire type name of the fault; "" for an answer
      Kernix::Ref<Zulat::MethodFault> faultObj; // the fault itself
      Kernix::Ref<Zulat::Any> result;
   };

   // method is the wire name; args has one element per declared parameter
   // (missing ones are sent as absent). Throws std::runtime_error when the
   // type has no such method.
   Answer Call(Zulat::ManagedObjectType* type, const std::string& moId, const char* method, Zulat::ArgVector args = {});
   template <class I>
   Answer Call(const std::string& moId, const char* method, Zulat::ArgVector args = {})
   {
      return Call(Zulat::GetMoType<I>(), moId, method, std::move(args));
   }

   // One SOAP request text of this session (for calls the API types do not
   // describe, such as the property collector's): the reply text, whatever
   // its HTTP status (stored in *status when given).
   std::string Post(const std::string& body, int* status = nullptr) { return _session.Post(body, status); }

   // Logs in with the service id and a signed login token.
   bool Login(const std::string& serviceId, const std::string& token);
   // Forgets the session cookie: the next call starts a new session (a
   // session logs in once).
   void ResetSession() { _session.ResetSession(); }

   // The task's information as it stands now; null when it cannot be read.
   Kernix::Ref<Tav::Replica::TaskInfo> TaskNow(const std::string& taskId);
   // The task followed until it succeeds or fails (up to 30 s): its last
   // information, null when it cannot be read.
   Kernix::Ref<Tav::Replica::TaskInfo> WaitTask(const std::string& taskId);
   // The same for the task an answer holds; null when it holds none.
   Kernix::Ref<Tav::Replica::TaskInfo> WaitTask(const Answer& a);

   // Sent with every call when set ("operationID", ...).
   Kernix::Ref<Zulat::RequestContext> requestContext;

private:
   TavTools::TavSoapClient _session;
};

} // namespace TavTest
