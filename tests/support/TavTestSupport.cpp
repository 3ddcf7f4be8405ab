#include "tests/support/TavTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/kernix/ThreadPool.h"
#include "shared/HostLayout.h"
#include "shared/LockRank.h"
#include "tools/host-root/HostRoot.h"

void PrintTo(const TavError& err, std::ostream* os) { *os << TavTest::ErrorText(err); }

namespace TavTest {

namespace {

// The host's fixed folders, from the one list the demo and the end-to-end
// tests lay out too.
void MakeFixedFolders()
{
   const std::string err = TavTools::HostRoot::MakeFolders(TavShared::HostLayout::Root());
   if (!err.empty()) {
      throw std::runtime_error(err);
   }
}

// Every unit-test program checks the lock order its code keeps; the
// released server does not pay for the bookkeeping.
const bool sLockOrderChecked = [] {
   LockRank::SetChecking(true);
   return true;
}();

// Workers running functions of the pool's queues, not counting the caller.
int BusyWorkers(Kernix::System::ThreadPool* pool)
{
   int64_t idle = 0;
   pool->GetPerfCounter("/ThreadPool/Kernix/IdleThreads", idle);
   return pool->GetWorkerCount() - static_cast<int>(idle);
}

// The work a test leaves on the thread pool (a refresh, a told change, a
// timer's function) runs on after the test's end. Were it still running when
// the program ends, it would use objects the program's exit destroys and could
// crash a test that passed. After the last test the program therefore waits
// until the pool has nothing left to run: a marker queued on the default
// queue starts only after every function posted before it, and a marker that
// finds itself the only busy worker, twice in a row, tells that the functions
// before it have ended and so has what they queued.
class PoolWorkEnds : public ::testing::Environment {
public:
   void TearDown() override
   {
      Kernix::System::ThreadPool* pool = Kernix::System::GetThreadPool();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int quiet = 0;
      while (quiet < 2) {
         auto alone = std::make_shared<std::promise<bool>>();
         std::future<bool> answer = alone->get_future();
         pool->Queue([pool, alone] { alone->set_value(BusyWorkers(pool) <= 1); });
         if (answer.wait_until(end) != std::future_status::ready) {
            std::fprintf(stderr, "The thread pool was still busy when the tests ended.\n");
            return;
         }
         if (answer.get()) {
            ++quiet;
         } else {
            quiet = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         if (std::chrono::steady_clock::now() >= end) {
            std::fprintf(stderr, "The thread pool was still busy when the tests ended.\n");
            return;
         }
      }
      // The last marker's worker is still on its way out of it.
      while (BusyWorkers(pool) > 0 && std::chrono::steady_clock::now() < end)
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
};

const bool sPoolWorkEnds = [] {
   ::testing::AddGlobalTestEnvironment(new PoolWorkEnds);
   return true;
}();

} // namespace

std::string ErrorText(const TavError& err)
{
   const TavErrorObj* body = err.GetBody();
   if (body == nullptr) {
      return "No error";
   }
   // Every comment, also of an error marked for minimal logs: a failed test
   // wants the whole stack.
   std::string text = "TavError, class " + body->errorClass.ClassName() + ", code " + std::to_string(body->code) +
                      " (" + body->GetCodeString() + ")";
   const std::string args = body->ArgsToString();
   if (!args.empty()) {
      text += ", for " + args;
   }
   if (body->messages.empty()) {
      return text + ", no comments";
   }
   text += ", stack:";
   for (size_t i = 0; i < body->messages.size(); ++i) {
      text += "\n   [" + std::to_string(i) + "] " + body->messages[i];
   }
   return text;
}

::testing::AssertionResult IsOk(const char* text, const TavError& err)
{
   if (err.IsSuccess()) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "Expected: " << text << " succeeds\n  Actual: " << ErrorText(err);
}

::testing::AssertionResult IsErr(const char* text, const TavError& err)
{
   if (err.IsError()) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "Expected: " << text << " fails\n  Actual: it succeeded";
}

::testing::AssertionResult HasTavCode(const char* errText, const char* classText, const char* codeText,
                                      const TavError& err, TavErrorClass errorClass, int code)
{
   if (err.Is(errorClass, code)) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "Expected: " << errText << " is " << classText << ", " << codeText
                                        << " (class " << errorClass.ClassName() << ", code " << code << " ("
                                        << errorClass.CodeToString(code) << "))\n  Actual: " << ErrorText(err);
}

::testing::AssertionResult HasTavClass(const char* errText, const char* classText, const TavError& err,
                                       TavErrorClass errorClass)
{
   if (err.IsClass(errorClass)) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "Expected: " << errText << " is of " << classText << " (class "
                                        << errorClass.ClassName() << ")\n  Actual: " << ErrorText(err);
}

bool IsHotJournal(const std::string& path)
{
   static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
   unsigned char head[sizeof(kMagic)] = {};
   FILE* f = std::fopen(path.c_str(), "rb");
   if (f == nullptr) {
      return false;
   }
   const size_t n = std::fread(head, 1, sizeof(head), f);
   std::fclose(f);
   return n == sizeof(head) && std::memcmp(head, kMagic, sizeof(kMagic)) == 0;
}

const std::string& UseTempHostRoot()
{
   const std::string& root = ProcessHostRoot();
   static const bool laidOut = [&root] {
      if (TavShared::HostLayout::Root() != root) {
         throw std::logic_error("the host layout was read before the test pointed it at " + root);
      }
      MakeFixedFolders();
      return true;
   }();
   (void)laidOut;
   return root;
}

void TempHostRootTest::SetUp()
{
   const std::string& root = UseTempHostRoot();
   ASSERT_EQ(TavShared::HostLayout::Root(), root);
   // A test before this one may have removed one.
   MakeFixedFolders();
}

std::string TempHostRootTest::HostPath(const std::string& absolutePath)
{
   return TavShared::HostLayout::Resolve(absolutePath);
}

} // namespace TavTest
