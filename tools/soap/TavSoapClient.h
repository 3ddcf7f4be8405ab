// TavSoapClient: one management session with a tavd-bin over its managed-
// object endpoint (the unix socket "var/run/korvan/proxy-tav" below the host
// root), the way a replication management service talks to it: every call
// is a SOAP request of its own on a new connection, the session cookie the
// server hands out is sent with every later request, and calls are made
// through the API's generated client stubs, so a fault comes back as the
// fault's own exception class.
//
// Not for concurrent use: one session per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/Soap.h"
#include "types/TavReplica.h"

namespace TavTools {

class TavSoapClient {
public:
   explicit TavSoapClient(std::string endpointPath);
   TavSoapClient(const TavSoapClient&) = delete;
   TavSoapClient& operator=(const TavSoapClient&) = delete;

   // A client stub of the object id of interface I; calls on it go through
   // this session.
   template <class I>
   Kernix::Ref<I> Stub(const std::string& moId)
   {
      Kernix::Ref<Zulat::MoRef> ref(Zulat::MakeMoRef(Zulat::GetMoType<I>()->GetName(), moId));
      return Kernix::Ref<I>(dynamic_cast<I*>(Zulat::CreateStub(ref.get(), _adapter.get(), nullptr).get()));
   }

   // Logs the session in as serviceId with a token signed by the shared key
   // in keyFile (the server's loginTokenKeyFile). Throws the server's fault.
   void LoginByJWT(const std::string& serviceId, const std::string& keyFile);

   // Polls the task until it succeeds or fails (or timeoutSec pass: false).
   bool WaitTask(const Zulat::MoRef* task, double timeoutSec, Kernix::Ref<Tav::Replica::TaskInfo>& info);

   // The message of a fault exception, or what() of another exception.
   static std::string Describe(const std::exception& e);
   // The task's failure as "<fault type>: <message>", or "" on success.
   std::string TaskFailure(const Zulat::MoRef* task, double timeoutSec);

   // The place DATASTORE/PATH as a management call names a file or folder.
   static Kernix::Ref<Tav::Replica::HostFilePathLocation> Location(const std::string& datastore,
                                                                   const std::string& path);

   // A group of one virtual machine whose configuration lives in
   // DATASTORE/ID and whose disks are DATASTORE/ID/<disk>.zimg; RPO 15.
   static Kernix::Ref<Tav::Replica::GroupSpec> SimpleGroupSpec(const std::string& id, const std::string& datastore,
                                                               const std::vector<std::string>& disks);

   // One SOAP request of this session on a connection of its own: the reply
   // body, whatever its HTTP status (stored in *status when given). Keeps
   // the session cookie the server sets. Throws when the socket cannot be
   // reached or the reply is not HTTP.
   std::string Post(const std::string& body, int* status = nullptr);
   // Forgets the session cookie: the next request starts a new session.
   void ResetSession() { _cookie.clear(); }

private:
   const std::string _path;
   std::string _cookie;
   Kernix::Ref<Zulat::StubAdapter> _adapter;
};

} // namespace TavTools
