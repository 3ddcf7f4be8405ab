/*
 * Pairs a call's outcome with errno, then turns the pair into a GoogleTest result.
 */
#include "tests/support/SysCallCheck.h"

#include <cerrno>
#include <cstring>

namespace TavTest {

SysCallResult SysCallResult::Of(long long rc)
{
   // Copied first, since later library calls may overwrite errno; it has meaning only when rc is
   // negative.
   const int error = errno;
   return {rc >= 0, error};
}

SysCallResult SysCallResult::Of(const void* pointer)
{
   const int error = errno;
   return {pointer != nullptr, error};
}

::testing::AssertionResult SysCallSucceeded(const char* text, const SysCallResult& result, const std::string& path)
{
   if (result.ok) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << text << " failed for " << path << ": " << std::strerror(result.error)
                                        << " (errno " << result.error << ")";
}

} // namespace TavTest
