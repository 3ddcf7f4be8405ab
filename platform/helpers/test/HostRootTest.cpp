// The host root: one reading of TAVD_HOST_ROOT for every user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/helpers/HostRoot.h"

namespace {

// Restores the variable as the test found it.
class HostRootVariable : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (const char* v = std::getenv(Plat::kHostRootVariable)) {
         _saved = v;
      }
   }
   void TearDown() override
   {
      if (_saved) {
         setenv(Plat::kHostRootVariable, _saved->c_str(), 1);
      } else {
         unsetenv(Plat::kHostRootVariable);
      }
   }

private:
   std::optional<std::string> _saved;
};

TEST_F(HostRootVariable, TrailingSlashesEmptyAndUnsetGiveOneRoot)
{
   struct Case {
      const char* value; // null: unset
      std::string root;
   } cases[] = {
      {nullptr, ""}, // a real host
      {"", ""},      // set but empty: the same
      {"/", ""},     // the file-system root is no prefix at all
      {"///", ""},
      {"/tmp/h", "/tmp/h"},
      {"/tmp/h/", "/tmp/h"}, // with or without a slash, one root
      {"/tmp/h//", "/tmp/h"},
      {"rel/h/", "rel/h"}, // taken as given, only the slashes go
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
      if (c.value != nullptr) {
         setenv(Plat::kHostRootVariable, c.value, 1);
      } else {
         unsetenv(Plat::kHostRootVariable);
      }
      EXPECT_EQ(Plat::HostRoot(), c.root);
      EXPECT_EQ(Plat::HostPath("/kvol/devices"), c.root + "/kvol/devices");
   }
}

} // namespace
