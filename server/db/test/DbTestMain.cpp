// SQLite accepts its global configuration only before anything initialises
// it (quoting a literal does): set it up before any test runs.
#include <gtest/gtest.h>

#include "server/db/DbEngine.h"
#include "tests/support/TavTestSupport.h"

namespace {

TavError gInitResult;

class DbEnvironment : public ::testing::Environment {
public:
   void SetUp() override { gInitResult = DbEngine::Initialize(); }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DbEnvironment());

} // namespace

TEST(DbEngineInitialize, ConfiguresSqliteBeforeItInitialises)
{
   EXPECT_OK(gInitResult);
   int64_t current = -1, high = -1;
   DbEngine::GetMemoryUsage(current, high);
   EXPECT_GE(high, current);
}
