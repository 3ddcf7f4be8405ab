// End-to-end: the managed object "TavTransportService" of a started
// tavd-bin, reached over SOAP. No target server is involved: these are the
// answers the transport gives for groups it does not hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/zulat/MethodFault.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempHostLayout.h"
#include "tools/soap/TavSoapClient.h"

using TavTools::TavSoapClient;
using namespace TavTest;
using namespace Tav::Replica;

namespace {

// SetUp puts this text into a key file, and the client logs in with that file's path.
const std::string kSecret = "0123456789abcdef0123456789abcdef-policy";

// Each test gets the running server as a local variable from Start, so the process object is
// destroyed before the host layout it was given, which is a member here.
class TransportServiceE2E : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Both writes come before the launch in Start, so the process finds them in place from its
      // first step.
      host.SetConfig("tavd/datapathTunnelEnabled", "false");
      keyFile = host.WriteLoginTokenKey(kSecret);
   }

   // Launches the server and logs in. The log wait uses EXPECT because a fatal gtest assertion
   // needs a function returning void, so a server that did not come up is still handed back.
   std::unique_ptr<TavdProcess> Start(bool sourceSide)
   {
      // With false no switch file is written at all; the second test depends on that to have the
      // service missing.
      if (sourceSide)
         std::ofstream(host.Path("/etc/korvan/featureSwitches")) << "tavd.sourceSide\n";
      auto tavd =
         std::make_unique<TavdProcess>(host, std::vector<std::string>{"--mdvport", std::to_string(FreeLocalPort())});
      EXPECT_TRUE(tavd->WaitForLog("Start-up complete.")) << tavd->Stderr();
      // Made after the wait for the start-up line, so the login does not race the server's start.
      soap = std::make_unique<TavSoapClient>(host.Path("/var/run/korvan/proxy-tav"));
      soap->LoginByJWT("svc", keyFile);
      return tavd;
   }

   // Needs a prior Start: until then soap is null.
   Kernix::Ref<TransportService> Service() { return soap->Stub<TransportService>("TavTransportService"); }

   // Gives the type name of the fault a call ends with, or "" when it returns normally, so
   // comparing with "" asks whether there was a fault. An exception of another type passes through
   // and fails the test.
   template <class F>
   static std::string FaultOf(F call)
   {
      try {
         call();
      } catch (const Zulat::MethodFault::Exception& e) {
         return e.GetFault()->_GetType()->GetName();
      }
      return "";
   }

   TempHostLayout host;
   std::string keyFile;
   std::unique_ptr<TavSoapClient> soap;
};

TEST_F(TransportServiceE2E, AnswersActivationStateAndDeactivationCallsForAGroupItDoesNotHold)
{
   auto tavd = Start(true);
   Kernix::Ref<TransportService> service = Service();
   std::set<std::string> tasks;

   // Deactivating a group the transport does not hold succeeds.
   Kernix::Ref<Zulat::MoRef> deactivate;
   service->DeactivateGroup("policy-unknown", deactivate);
   // Fatal, since the task is dereferenced from here on. An empty text from TaskFailure stands for
   // a task that succeeded.
   ASSERT_TRUE(deactivate) << tavd->Stderr();
   EXPECT_EQ(soap->TaskFailure(deactivate.get(), 30), "") << tavd->Stderr();
   tasks.insert(deactivate->GetId());

   // A server-state query needs an active group; the record carries the
   // task that reports the refusal.
   Kernix::Ref<TransportService::QueryServerStateOp::Spec> query(new TransportService::QueryServerStateOp::Spec());
   query->groupId = "policy-unknown";
   Kernix::Ref<TransportService::QueryServerStateOp> queryOp;
   service->QueryServerState(query.get(), queryOp);
   // The three checks short-circuit from the outside in, so a missing record or result fails the
   // test instead of being dereferenced.
   ASSERT_TRUE(queryOp && queryOp->result && queryOp->result->task) << tavd->Stderr();
   const std::string queryFailure = soap->TaskFailure(queryOp->result->task.get(), 30);
   // The text must name the group, so a task that succeeded or failed for an unrelated reason does
   // not pass.
   EXPECT_NE(queryFailure.find("policy-unknown"), std::string::npos) << queryFailure << tavd->Stderr();
   tasks.insert(queryOp->result->task->GetId());

   // Completing an activation that never began is refused, as is beginning
   // one for an invalid (empty) group id.
   Kernix::Ref<TransportService::CompleteActivateGroupOp::Spec> complete(
      new TransportService::CompleteActivateGroupOp::Spec());
   complete->groupId = "policy-unknown";
   Kernix::Ref<TransportService::CompleteActivateGroupOp> completeOp;
   service->CompleteActivateGroup(complete.get(), completeOp);
   ASSERT_TRUE(completeOp && completeOp->result && completeOp->result->task) << tavd->Stderr();
   EXPECT_NE(soap->TaskFailure(completeOp->result->task.get(), 30), "") << tavd->Stderr();
   tasks.insert(completeOp->result->task->GetId());

   // groupId is left unassigned, which is the empty id of this case, while the target fields are
   // filled in.
   Kernix::Ref<TransportService::BeginActivateGroupOp::Spec> begin(new TransportService::BeginActivateGroupOp::Spec());
   begin->targetIp = "127.0.0.1";
   begin->targetPort = 1;
   begin->secure = true;
   Kernix::Ref<TransportService::BeginActivateGroupOp> beginOp;
   service->BeginActivateGroup(begin.get(), beginOp);
   ASSERT_TRUE(beginOp && beginOp->result && beginOp->result->task) << tavd->Stderr();
   EXPECT_NE(soap->TaskFailure(beginOp->result->task.get(), 30), "") << tavd->Stderr();
   tasks.insert(beginOp->result->task->GetId());
   // The set drops duplicates: had two of the four calls shared a task, its size would be 3.
   EXPECT_EQ(tasks.size(), 4u) << "every call has a task of its own";

   // Each task is listed in recentTasks while it is kept.
   Kernix::Ref<Zulat::DataArray<Zulat::MoRef>> recent;
   service->GetRecentTasks(recent);
   ASSERT_TRUE(recent);
   std::set<std::string> listed;
   for (const auto& t : recent->items)
      listed.insert(t->GetId());
   // Checked in one direction, so further tasks in the list do no harm.
   for (const std::string& t : tasks)
      EXPECT_EQ(listed.count(t), 1u) << t;

   // A call that returned normally would give "", in which the name is not found, so this fails
   // unless the fault is raised.
   EXPECT_NE(FaultOf([&] {
                Kernix::Ref<Zulat::DataArray<TransportService::ActiveGroupInfo>> groups;
                service->GetActiveGroups(groups);
             }).find("NotImplemented"),
             std::string::npos);

   ExpectCleanStop(*tavd);
}

TEST_F(TransportServiceE2E, IsNotOfferedWithTheSourceSideOff)
{
   auto tavd = Start(false);
   Kernix::Ref<Zulat::MoRef> task;
   // The stub is made inside the lambda, so a fault raised on making it counts as much as one
   // raised by the call.
   EXPECT_NE(FaultOf([&] { Service()->DeactivateGroup("policy-unknown", task); }), "") << tavd->Stderr();
}

} // namespace
