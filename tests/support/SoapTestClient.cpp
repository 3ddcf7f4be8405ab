/*
 * Turns a method name and boxed arguments into one SOAP exchange and sorts the reply into a result
 * or a fault. Login and the task methods go through Call, so a method fault reaches them as data
 * in the Answer. Waiting is polling: TaskNow is asked again until the task ends.
 */
#include "tests/support/SoapTestClient.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace TavTest {

SoapTestClient::Answer SoapTestClient::Call(Zulat::ManagedObjectType* type, const std::string& moId, const char* method,
                                            Zulat::ArgVector args)
{
   const Zulat::ManagedMethod* m = type->FindMethod(method);
   if (m == nullptr) {
      throw std::runtime_error(std::string("no method ") + method);
   }
   // Missing arguments become empty entries and surplus ones are dropped, so the list matches the
   // declared parameters.
   args.resize(m->GetParamCount());
   Kernix::Ref<Zulat::MoRef> self(Zulat::MakeMoRef(type->GetName(), moId));
   Answer a;
   const std::string reply =
      _session.Post(Zulat::Soap::SerializeRequest(*self, m, args, requestContext.get()), &a.status);
   // Only method faults become data; other exceptions leave Call.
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

Kernix::Ref<Tav::Replica::TaskInfo> SoapTestClient::TaskNow(const std::string& taskId)
{
   Answer a = Call<Tav::Replica::Task>(taskId, "info");
   // The cast gives null for an empty or differently typed result.
   return Kernix::Ref<Tav::Replica::TaskInfo>(dynamic_cast<Tav::Replica::TaskInfo*>(a.result.get()));
}

Kernix::Ref<Tav::Replica::TaskInfo> SoapTestClient::WaitTask(const std::string& taskId)
{
   using State = Tav::Replica::TaskInfo::State;
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   // 1500 rounds of 20 ms make 30 s of sleep, plus request time; a task still running then is
   // returned unfinished.
   for (int i = 0; i < 1500; ++i) {
      info = TaskNow(taskId);
      if (!info || info->state == State::success || info->state == State::error) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return info;
}

Kernix::Ref<Tav::Replica::TaskInfo> SoapTestClient::WaitTask(const Answer& a)
{
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   return task ? WaitTask(task->GetId()) : Kernix::Ref<Tav::Replica::TaskInfo>();
}

} // namespace TavTest
