// The transport service's in-process forms through the client, with no
// transport provider registered: every call reaches the adapter, whose
// refusals (and the always-successful deactivation) come back through the
// callbacks with the service's comments.
#include "server/host/TransportServiceClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "server/core/TavWorkQueue.h"
#include "server/lro/LroTask.h"
#include "server/policyEngine/TransportServiceImpl.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavServer;
using Tav::PolicyEngine::TransportServiceImpl;
using Tav::Replica::TransportService;

// A task that keeps only its reference and ignores state, progress, result and error. The tests
// learn the outcome from the client's callbacks, so the operations merely need a task to exist.
class RecordingTask : public Kernix::ObjectImpl, public LroTask {
public:
   // The id comes from the operation's spec, so tasks of different operations can be told apart by
   // it.
   explicit RecordingTask(std::string id)
      : _ref(Zulat::MakeMoRef("TavTask", std::move(id)))
   {}
   Kernix::Ref<Zulat::MoRef> GetTaskRef() const override { return _ref; }
   void SetRunning() override {}
   void SetProgress(int32_t) override {}
   void SetResult(Zulat::Any*) override {}
   void SetError(Zulat::MethodFault*) override {}
   void SetCancelHandler(std::function<void()>) override {}

private:
   const Kernix::Ref<Zulat::MoRef> _ref;
};

// One callback's outcome, waited for by the test.
struct Outcome {
   std::mutex m;
   std::condition_variable cv;
   // Tells a finished callback from a spurious wakeup, and lets Wait return at once when the
   // callback came first.
   bool done = false;
   TavError err;
   // Only the presence of the result pointers is noted, so the test does not depend on the objects
   // living past the callback.
   bool hadResult = false;
   bool hadTaskResult = false;

   // Notifies while holding the mutex. An Outcome lives on the test's stack, and a waiter cannot
   // return and destroy it before this call has released the lock.
   void Set(TavError e, bool result, bool taskResult)
   {
      std::lock_guard<std::mutex> g(m);
      err = std::move(e);
      hadResult = result;
      hadTaskResult = taskResult;
      done = true;
      cv.notify_all();
   }
   // Returns false if no callback came within ten seconds, so a lost callback fails the test
   // instead of hanging it. The fields may be read without the lock once this has returned true.
   bool Wait()
   {
      std::unique_lock<std::mutex> g(m);
      return cv.wait_for(g, std::chrono::seconds(10), [&] { return done; });
   }
};

class TransportServiceClientTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The queues and the task factory belong to the process and not to a test, so they are set
      // up once, before the first operation needs them.
      TavWorkQueue::CreateAll();
      SetLroTaskFactory([](const LroTaskSpec& spec) { return Kernix::Ref<LroTask>(new RecordingTask(spec.taskId)); });
   }
   // An empty factory takes the recording tasks out of use again for whatever runs later in the
   // process.
   static void TearDownTestSuite() { SetLroTaskFactory({}); }

   // Each test gets its own service, which the fixture holds while clients come and go.
   Kernix::Ref<TransportServiceImpl> service{new TransportServiceImpl(TransportServiceImpl::kMoId)};
};

// Sends three different calls through the client. Each must be refused through its callback and
// not by an exception, with the group's id in the error for the two calls whose text is checked.
TEST_F(TransportServiceClientTest, RefusalsCarryTheServiceCommentsAndNoObjects)
{
   Kernix::Ref<TransportServiceClient> client(new TransportServiceClient(service.get()));
   ASSERT_TRUE(client->HasService());

   Kernix::Ref<TransportService::QueryServerStateOp::Spec> query(new TransportService::QueryServerStateOp::Spec());
   query->groupId = "g-query";
   Kernix::Ref<TransportService::QueryServerStateOp> queryOp;
   // Captured by reference in the callback, so it must stay in scope until Wait has returned.
   Outcome queried;
   client->QueryServerState(
      query.get(), [&](TavError e, auto* r, auto* t) { queried.Set(std::move(e), r != nullptr, t != nullptr); },
      queryOp);
   // The record and its task are handed back before the transport answers.
   ASSERT_TRUE(queryOp && queryOp->result && queryOp->result->task);
   // The caller may let go of the client at once.
   client = nullptr;
   // The client was released while the query could still be running, so a callback arriving here
   // shows that the operation does not depend on the caller's reference.
   ASSERT_TRUE(queried.Wait());
   EXPECT_ERR(queried.err);
   const std::string text = queried.err.Summarize();
   // The summary carries two comments, one naming the service and one naming the call with its
   // group, so a reader of the error can tell where it arose.
   EXPECT_NE(text.find("On transport service impl"), std::string::npos) << text;
   EXPECT_NE(text.find("On server state query for g-query"), std::string::npos) << text;
   EXPECT_FALSE(queried.hadResult);
   EXPECT_FALSE(queried.hadTaskResult);

   // A description without disks is accepted and refused only by the transport.
   client = new TransportServiceClient(service.get());
   Kernix::Ref<TransportService::BeginActivateGroupOp::Spec> begin(new TransportService::BeginActivateGroupOp::Spec());
   // Each call uses its own group id, so a comment from one operation cannot satisfy the check of
   // another.
   begin->groupId = "g-begin";
   Kernix::Ref<TransportService::BeginActivateGroupOp> beginOp;
   Outcome begun;
   client->BeginActivateGroup(
      begin.get(), [&](TavError e, auto* r, auto* t) { begun.Set(std::move(e), r != nullptr, t != nullptr); }, beginOp);
   // Checked before the ids are compared, since the comparison follows these pointers.
   ASSERT_TRUE(beginOp && beginOp->result && beginOp->result->task);
   // Each operation has a task of its own; the query's record is still held, so both ids can be
   // read.
   EXPECT_NE(beginOp->result->task->GetId(), queryOp->result->task->GetId());
   ASSERT_TRUE(begun.Wait());
   EXPECT_NE(begun.err.Summarize().find("On starting group activate for g-begin"), std::string::npos)
      << begun.err.Summarize();

   Kernix::Ref<TransportService::CompleteActivateGroupOp::Spec> complete(
      new TransportService::CompleteActivateGroupOp::Spec());
   // This group was never begun, and completing it is still refused through the callback, not by
   // the call itself.
   complete->groupId = "g-complete";
   Kernix::Ref<TransportService::CompleteActivateGroupOp> completeOp;
   Outcome completed;
   client->CompleteActivateGroup(
      complete.get(), [&](TavError e, auto* r, auto* t) { completed.Set(std::move(e), r != nullptr, t != nullptr); },
      completeOp);
   ASSERT_TRUE(completed.Wait());
   EXPECT_ERR(completed.err);
   EXPECT_FALSE(completed.hadResult);
}

// Deactivating an unknown group is a success, so a caller may clean up without knowing whether the
// group was ever active.
TEST_F(TransportServiceClientTest, DeactivationOfAGroupTheTransportDoesNotHoldSucceeds)
{
   Kernix::Ref<TransportServiceClient> client(new TransportServiceClient(service.get()));
   Outcome deactivated;
   // This callback carries an error and no objects, so both flags are simply passed as false.
   client->DeactivateGroup("g-unknown", [&](TavError e) { deactivated.Set(std::move(e), false, false); });
   client = nullptr;
   ASSERT_TRUE(deactivated.Wait());
   EXPECT_OK(deactivated.err);
}

// A transport service of some other implementation (a client stub, say).
class OtherService : public Kernix::ObjectImpl, public virtual TransportService {
public:
   // Has a valid reference of its own, so the implementation type is what sets it apart from the
   // server's service.
   Kernix::Ref<Zulat::MoRef> _GetRef() const override
   {
      return Kernix::Ref<Zulat::MoRef>(Zulat::MakeMoRef("TavTransportService", "other"));
   }
   // The methods are empty because the client refuses this object in its constructor and so calls
   // none of them.
   void GetActiveGroups(Kernix::Ref<Zulat::DataArray<TransportService::ActiveGroupInfo>>&) override {}
   void GetRecentTasks(Kernix::Ref<Zulat::DataArray<Zulat::MoRef>>&) override {}
   void BeginActivateGroup(BeginActivateGroupOp::Spec*, Kernix::Ref<BeginActivateGroupOp>&) override {}
   void CompleteActivateGroup(CompleteActivateGroupOp::Spec*, Kernix::Ref<CompleteActivateGroupOp>&) override {}
   void DeactivateGroup(const std::string&, Kernix::Ref<Zulat::MoRef>&) override {}
   void QueryServerState(QueryServerStateOp::Spec*, Kernix::Ref<QueryServerStateOp>&) override {}
};

// Separates two kinds of missing service: an object of a foreign type makes the constructor throw,
// while a null pointer gives a usable client that answers each call with an error.
TEST_F(TransportServiceClientTest, WithoutTheServerOwnServiceIsEmptyOrRefusedAtConstruction)
{
   Kernix::Ref<OtherService> other(new OtherService());
   EXPECT_THROW(TransportServiceClient client(other.get()), Kernix::TypeMismatchException);

   // An empty client answers at once, on the calling thread.
   TransportServiceClient empty(static_cast<Tav::Replica::TransportService*>(nullptr));
   EXPECT_FALSE(empty.HasService());
   // A plain bool is enough here, without Outcome and its lock, because the callback runs before
   // the call returns.
   bool called = false;
   empty.DeactivateGroup("g", [&](TavError e) {
      called = true;
      EXPECT_ERR(e);
   });
   EXPECT_TRUE(called);
   Kernix::Ref<TransportService::QueryServerStateOp::Spec> query(new TransportService::QueryServerStateOp::Spec());
   Kernix::Ref<TransportService::QueryServerStateOp> op;
   called = false;
   empty.QueryServerState(
      query.get(),
      [&](TavError e, auto* r, auto* t) {
         called = true;
         EXPECT_ERR(e);
         EXPECT_EQ(r, nullptr);
         EXPECT_EQ(t, nullptr);
      },
      op);
   EXPECT_TRUE(called);
   // With no service there is no operation record and no task, so a caller must check the record
   // before using it.
   EXPECT_FALSE(op);
}

} // namespace
