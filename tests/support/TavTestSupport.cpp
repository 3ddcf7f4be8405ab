#include "tests/support/TavTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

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
   const std::string err = TavTools::HostRoot::MakeFolders(TavServer::HostLayout::Root());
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

const std::string& UseTempHostRoot()
{
   static const TempDir dir("tavd-host");
   static const bool pointed = [] {
      ::setenv(TavServer::HostLayout::kRootVariable, dir.Path().c_str(), 1);
      if (TavServer::HostLayout::Root() != dir.Path()) {
         throw std::logic_error("the host layout was read before the test pointed it at " + dir.Path());
      }
      MakeFixedFolders();
      return true;
   }();
   (void)pointed;
   return dir.Path();
}

void TempHostRootTest::SetUp()
{
   const std::string& root = UseTempHostRoot();
   ASSERT_EQ(TavServer::HostLayout::Root(), root);
   // A test before this one may have removed one.
   MakeFixedFolders();
}

std::string TempHostRootTest::HostPath(const std::string& absolutePath)
{
   return TavServer::HostLayout::Resolve(absolutePath);
}

} // namespace TavTest
