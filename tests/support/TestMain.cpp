// The main of every test program. Before GoogleTest runs anything, the
// program's host root is pointed at a temporary folder of its own
// (TavTest::ProcessHostRoot), so that whatever a test reaches by the fixed
// host paths' defaults, and whatever simulator or tool it starts with its
// environment, stays inside that folder and never touches the machine's
// /kvol, /etc/korvan or /var/run/korvan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#include "tests/support/TempDir.h"

int main(int argc, char** argv)
{
   try {
      TavTest::ProcessHostRoot();
   } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
   }
   ::testing::InitGoogleMock(&argc, argv);
   return RUN_ALL_TESTS();
}
