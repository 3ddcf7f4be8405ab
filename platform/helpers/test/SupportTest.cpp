// The smaller helpers: thread registry, pool, iovec copies, strings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/helpers/BrimCtx.h"
#include "platform/helpers/Ozel.h"
#include "platform/helpers/PlatformInit.h"
#include "platform/helpers/Rask.h"
#include "platform/helpers/Skat.h"
#include "platform/helpers/Strings.h"

namespace {

// The context lives on this stack frame, so reading its members and leaving the test are sound
// because Ozel_DestroyThread waits for the body to finish.
TEST(Ozel, CreateRunsBodyAndDestroyJoins)
{
   Ozel_Init("test");
   struct Ctx {
      std::atomic<int> ran{0};
      std::string name;
   } ctx;
   Ozel_ThreadId id = OZEL_INVALID_ID;
   ASSERT_TRUE(Ozel_CreateThread(
      [](void* p) {
         auto* c = static_cast<Ctx*>(p);
         // A plain string written on the worker and read by the test thread; the join inside the
         // destroy call orders the two accesses.
         c->name = Ozel_CurrentThreadName();
         c->ran = 1;
      },
      &ctx, "compression-worker-12", &id));
   EXPECT_NE(id, OZEL_INVALID_ID);
   EXPECT_TRUE(Ozel_DestroyThread(id));
   EXPECT_EQ(ctx.ran.load(), 1) << "destroy returns only after the body";
   // The name has 21 characters, more than the 15 that Linux keeps for a thread name, so the
   // helper cannot take it from the kernel's copy.
   EXPECT_EQ(ctx.name, "compression-worker-12") << "long names are kept whole";
   // The id is spent after the first destroy, and a second one reports failure.
   EXPECT_FALSE(Ozel_DestroyThread(id));
   // Seeded with a value so that the check below sees the refused create overwrite the id.
   Ozel_ThreadId bad = 5;
   EXPECT_FALSE(Ozel_CreateThread(nullptr, nullptr, "x", &bad));
   EXPECT_EQ(bad, OZEL_INVALID_ID);
}

TEST(BrimCtx, ConcurrentGetReleaseAndFreeAll)
{
   BrimCtx* pool = BrimCtx_Init(48);
   ASSERT_TRUE(pool);
   std::vector<std::thread> ts;
   for (int t = 0; t < 4; ++t)
      ts.emplace_back([pool] {
         for (int i = 0; i < 2000; ++i) {
            auto* p = static_cast<unsigned char*>(BrimCtx_Get(pool));
            // A failing ASSERT inside the lambda ends that worker alone; the other threads and the
            // test go on.
            ASSERT_TRUE(p);
            for (int k = 0; k < 48; ++k)
               ASSERT_EQ(p[k], 0) << "items come back zeroed";
            // Dirties the item before its release, so that a reused item would fail the zero check
            // above unless the pool cleared it.
            std::memset(p, 0xab, 48);
            BrimCtx_Release(pool, p);
         }
      });
   // Taken while the workers run and kept past their end, which is why the in-use count after the
   // joins is 1 and not 0.
   void* held = BrimCtx_Get(pool);
   for (auto& t : ts)
      t.join();
   EXPECT_EQ(BrimCtx_InUse(pool), 1u);
   BrimCtx_FreeAll(pool);
   std::memset(held, 1, 48); // still valid after FreeAll
   // The outstanding item goes back before the pool itself is destroyed.
   BrimCtx_Release(pool, held);
   BrimCtx_Destroy(pool);
}

TEST(Skat, GatherScatterAcrossUnevenIovecs)
{
   char a[3], b[1], c[5];
   // The zero-length entry makes the copy step over an empty buffer. The room is 3 + 0 + 1 + 5 =
   // 9, so "abc" lands in a, "d" in b and "efghi" in c.
   struct iovec iov[] = {{a, 3}, {b, 0}, {b, 1}, {c, 5}};
   const char src[] = "abcdefghi";
   EXPECT_EQ(Skat_WriteBufToIov(src, 9, iov, 4), 9u);
   // The copy moves 9 bytes without a terminator; the zero fill supplies the one that the string
   // comparison needs.
   char out[16] = {};
   EXPECT_EQ(Skat_WriteIovToBuf(iov, 4, out, sizeof out), 9u);
   EXPECT_STREQ(out, "abcdefghi");
   // The output ends in the middle of the list: 3 bytes come from a and 1 from b. No terminator
   // fits, hence the comparison with an explicit length.
   char shortOut[4] = {};
   EXPECT_EQ(Skat_WriteIovToBuf(iov, 4, shortOut, 4), 4u);
   EXPECT_EQ(std::string(shortOut, 4), "abcd");
   EXPECT_EQ(Skat_IovLength(iov, 4), 9u);
}

TEST(Strings, JsonEscapeAndUtf8)
{
   char* out = nullptr;
   ASSERT_TRUE(Virel_JsonEscape("a\"b\\c\n\x01 \xc3\xa9", &out));
   EXPECT_STREQ(out, "a\\\"b\\\\c\\n\\u0001 \xc3\xa9");
   std::free(out);
   // In order: a byte that UTF-8 does not use, an overlong form of NUL, an encoded surrogate, and
   // a three-byte sequence cut after two.
   for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82"}) {
      EXPECT_FALSE(Virel_JsonEscape(bad, &out)) << "invalid UTF-8 is refused";
      // On the first round out still holds the pointer freed above, so a null here proves that the
      // failed call reset it.
      EXPECT_EQ(out, nullptr);
      EXPECT_FALSE(Virel_CurrentToUtf8(bad, &out));
   }
   char* p = Qix_SafeAsprintf("/kvol/devices/qmr/%lx-%lx-consolidate", 0xabcUL, 0x12UL);
   EXPECT_STREQ(p, "/kvol/devices/qmr/abc-12-consolidate");
   std::free(p);
   EXPECT_EQ(Selva_Duplicate(nullptr), nullptr);
   EXPECT_TRUE(Rask_IsAbsolutePath("/a"));
   EXPECT_FALSE(Rask_IsAbsolutePath("a/b"));
}

TEST(Rask, ReallocZeroesGrowth)
{
   auto* p = static_cast<unsigned char*>(RaskSafeMalloc0(10));
   std::memset(p, 0xee, 10);
   p = static_cast<unsigned char*>(RaskSafeRealloc0(p, 4000));
   ASSERT_TRUE(p);
   // Byte 9 is the last of the old block and must survive the move; byte 10 is the first that has
   // to read as zero.
   EXPECT_EQ(p[9], 0xee);
   for (int i = 10; i < 4000; ++i)
      ASSERT_EQ(p[i], 0) << i;
   std::free(p);
}

TEST(PlatformInit, FailOnDemand)
{
   EXPECT_FALSE(Plat_InitShouldFail("Lirra_Init"));
   Plat_SetInitFailure("Lirra_Init", 1);
   EXPECT_TRUE(Plat_InitShouldFail("Lirra_Init"));
   // Cleared first, so that the answers below come from the environment variable alone.
   Plat_SetInitFailure("Lirra_Init", 0);
   setenv("TAVD_PLATFORM_FAIL_INIT", "KwiMgr_Init,ParvLib_Init", 1);
   // The function was already called before the variable was set, so this passes only if the
   // variable is not cached at the first call.
   EXPECT_TRUE(Plat_InitShouldFail("ParvLib_Init"));
   // A prefix of a listed name does not count; entries match whole.
   EXPECT_FALSE(Plat_InitShouldFail("ParvLib"));
   unsetenv("TAVD_PLATFORM_FAIL_INIT");
}

} // namespace

#include "platform/helpers/Moxa.h"
#include "platform/helpers/VandLdr.h"
#include "tests/support/TempDir.h"

namespace {

TEST(Moxa, PackedUuidConversions)
{
   uint8_t b[16];
   ASSERT_TRUE(Moxa_ConvertPackedToBin("42 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa BB", b));
   EXPECT_EQ(b[0], 0x42);
   EXPECT_EQ(b[15], 0xbb);
   char text[37];
   ASSERT_TRUE(Moxa_PackText("421c3a5e00112233445566778899aabb", text));
   EXPECT_STREQ(text, "421c3a5e-0011-2233-4455-66778899aabb");
   // 16 bytes take 32 digits and 15 separators, 47 characters, plus the terminator.
   char packed[48];
   Moxa_BinToPacked(b, packed);
   EXPECT_STREQ(packed, "42 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa bb");
   // Refused in turn: empty text, 1 byte, 15 bytes, 17 bytes, digits grouped wrongly, and a
   // character that is not hex.
   for (const char* bad :
        {"", "42", "42 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa", "42 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa bb cc",
         "4 21c", "zz 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa bb"})
      EXPECT_FALSE(Moxa_ConvertPackedToBin(bad, b)) << bad;
}

TEST(VandLdr, RefusesPathsAndMissingPlugins)
{
   // A non-null start value lets the check below show that a refused load clears the handle.
   VandLdr_Handle* h = reinterpret_cast<VandLdr_Handle*>(1);
   char* msg = nullptr;
   EXPECT_FALSE(VandLdr_Load("../../tmp/evil.so", "entry", nullptr, &h, &msg));
   EXPECT_EQ(h, nullptr);
   EXPECT_STREQ(msg, "Invalid plug-in name");
   std::free(msg);
   {
      // With an empty folder as host root, a well-formed name passes the name check and fails at
      // the lookup, which gives the other message.
      const TavTest::TempDir empty("tav-no-plugins");
      const TavTest::ScopedEnv root("TAVD_HOST_ROOT", empty.Path());
      EXPECT_FALSE(
         VandLdr_Load("libdfilt-disk-korvanzcrypt.so", "korvanzcrypt_DfiltInitDiskFilter", nullptr, &h, &msg));
      EXPECT_NE(std::string(msg).find("not found"), std::string::npos);
      std::free(msg);
   }
   VandLdr_Unload(nullptr);
}

} // namespace
