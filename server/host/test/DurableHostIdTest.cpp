/*
 * Checks how a host id is formatted from 16 record bytes, read from a uuid record under a
 * temporary host root, and cached. The cache outlives a single test, so the fixture resets it
 * before and after; within a test, WriteUuid replaces the record and GetDurableHostId shows
 * whether the new text counts.
 */
#include "server/host/DurableHostId.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavServer;

class DurableHostIdTest : public TavTest::TempHostRootTest {
protected:
   void SetUp() override
   {
      TempHostRootTest::SetUp();
      ResetDurableHostIdForTest();
   }
   void TearDown() override
   {
      std::remove(HostPath("/etc/korvan/bios-uuid").c_str());
      ResetDurableHostIdForTest();
   }
   void WriteUuid(const std::string& text)
   {
      std::ofstream(HostPath("/etc/korvan/bios-uuid"), std::ios::trunc) << text;
   }
};

TEST_F(DurableHostIdTest, RecordBytesInEightFourFourFourTwelveForm)
{
   const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
   EXPECT_EQ(FormatDurableHostId(bytes), "00112233-4455-6677-8899-aabbccddeeff");

   WriteUuid("4C4C4544-0042-3510-8052-B3C04F4A4B32\n");
   EXPECT_EQ(GetDurableHostId(), "4c4c4544-0042-3510-8052-b3c04f4a4b32");
}

TEST_F(DurableHostIdTest, AFailedReadCachesNothingAndALaterReadDoes)
{
   WriteUuid("not a uuid\n");
   EXPECT_EQ(GetDurableHostId(), "");
   // These 32 digits come without dashes, and the id still gets them. The empty result above was
   // not kept, so this call reads the record again.
   WriteUuid("0123456789abcdef0123456789abcdef\n");
   EXPECT_EQ(GetDurableHostId(), "01234567-89ab-cdef-0123-456789abcdef");
   // Cached: a changed record no longer matters.
   WriteUuid("ffffffffffffffffffffffffffffffff\n");
   EXPECT_EQ(GetDurableHostId(), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST_F(DurableHostIdTest, ConcurrentFirstCallsAgree)
{
   WriteUuid("fedcba98765432100123456789abcdef\n");
   // Sized before the threads start: every lambda writes through a reference to its own element,
   // which must not move meanwhile.
   std::vector<std::string> seen(8);
   std::vector<std::thread> threads;
   for (auto& s : seen)
      threads.emplace_back([&s] { s = GetDurableHostId(); });
   for (auto& t : threads)
      t.join();
   for (const auto& s : seen)
      EXPECT_EQ(s, "fedcba98-7654-3210-0123-456789abcdef");
}

} // namespace
