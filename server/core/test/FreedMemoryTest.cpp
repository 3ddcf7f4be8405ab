#include "server/core/FreedMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace TavServer;

// A burst of frees asks once: one trim, a second after the first request.
TEST(FreedMemory, ABurstOfRequestsTrimsOnceASecondLater)
{
   const uint64_t before = FreedMemory::TrimsRun();
   for (int i = 0; i < 100; ++i) {
      FreedMemory::TrimSoon();
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(500));
   EXPECT_EQ(FreedMemory::TrimsRun(), before) << "trimmed before the burst could end";
   for (int i = 0; i < 100 && FreedMemory::TrimsRun() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_EQ(FreedMemory::TrimsRun(), before + 1);
   // Once it ran, the next request asks anew.
   FreedMemory::TrimSoon();
   for (int i = 0; i < 100 && FreedMemory::TrimsRun() == before + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   EXPECT_EQ(FreedMemory::TrimsRun(), before + 2);
}

} // namespace
