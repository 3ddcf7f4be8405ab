/*
 * Checks the shared helpers through their visible results: parsing, comparing and hashing ids,
 * converting and classifying network addresses, throttling, random ranges, name demangling and
 * quiet path removal. Failed conversions are judged by the messages their TavError carries, where
 * the first is the cause and later ones add context. Several tests reuse one output variable from
 * step to step, so the order of their statements matters.
 */
#include "shared/TavUUID.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "shared/TavError.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUtil.h"
#include "shared/TavWireTCPEndpoint.h"
#include "tests/support/TavTestSupport.h"

namespace {

// The error must hold at least one message, since back() on an empty vector is undefined; use it
// on failures only.
std::string LastComment(const TavError& e) { return e.GetBody()->messages.back(); }

TEST(TavUUIDTest, Parsing)
{
   Tav_UUID id;
   // 63 characters is the longest id accepted: the 64-byte field then still has room for a NUL.
   // The 64-character string below is refused.
   EXPECT_OK(StringToGroupID(std::string(63, 'a'), id));
   EXPECT_EQ(ToString(id), std::string(63, 'a'));
   EXPECT_OK(StringToGroupID("vm-1:a=b_c+d", id));
   EXPECT_OK(StringToGroupID("a b", id));

   Tav_UUID untouched;
   // A nonzero fill makes a write by the failed parse visible, and memcmp compares all 64 bytes,
   // where a string compare could stop early.
   std::memset(untouched.id, 'z', sizeof untouched.id);
   Tav_UUID probe = untouched;
   TavError tooLong = StringToGroupID(std::string(64, 'a'), probe);
   EXPECT_EQ(LastComment(tooLong), "Malformed group ID string '" + std::string(64, 'a') + "'");
   EXPECT_EQ(std::memcmp(probe.id, untouched.id, 64), 0);

   TavError dot = StringToGroupID("a.b", probe);
   EXPECT_EQ(dot.GetBody()->messages,
             (std::vector<std::string>{"Illegal character '.' in Id 'a.b'", "Converting group ID a.b"}));
   Tav_DiskUUID did;
   TavError slash = StringToDiskID("a/b", did);
   EXPECT_EQ(LastComment(slash), "Converting diskID ID a/b");
   EXPECT_EQ(LastComment(StringToDiskID("", did)), "Converting diskID ID ");
   EXPECT_EQ(StringToDiskID("", did).GetBody()->messages.front(), "ID has 0 characters");
}

TEST(TavUUIDTest, CompareAndHash)
{
   Tav_UUID a = {};
   Tav_UUID b = {};
   std::strcpy(a.id, "same");
   std::strcpy(b.id, "same");
   // The text ends at index 4, so index 10 is leftover space. Equality and hash must both ignore
   // it, or equal ids could land in different hash buckets.
   b.id[10] = 'x'; // after the NUL
   EXPECT_EQ(a, b);
   EXPECT_EQ(TavUUIDHash()(a), TavUUIDHash()(b));
   Tav_UUID c = {};
   std::strcpy(c.id, "samf");
   EXPECT_TRUE(a < c);
   EXPECT_EQ(kNullDiskID.id[0], '\0');

   EXPECT_EQ(TavCStringHash("", 64), 14695981039346656037ULL);
   // FNV-1a of "a".
   EXPECT_EQ(TavCStringHash("a", 64), 0xaf63dc4c8601ec8cULL);
   // High bytes are sign-extended before the XOR.
   const char high[] = {static_cast<char>(0x80), 0};
   // 0x80 as a signed char is -128, which widens to 0xffffffffffffff80. Hashing it as an unsigned
   // byte would XOR in 0x80 alone and give another value.
   EXPECT_EQ(TavCStringHash(high, 64), (14695981039346656037ULL ^ 0xffffffffffffff80ULL) * 1099511628211ULL);
   // The full 64 characters of an id without NUL are hashed and printed.
   Tav_UUID full;
   std::memset(full.id, 'q', 64);
   EXPECT_EQ(Kernix::ASPrint("%1", TavMsgFmt(full)), std::string(64, 'q'));
   EXPECT_EQ(StringFromBuffer(full.id, 64), std::string(64, 'q'));
}

TEST(TavWireTCPEndpointTest, TextForms)
{
   TavWireTCPEndpoint ep;
   ASSERT_OK(StringToTavWireTCPEndpoint("10.1.2.3", 31031, ep));
   EXPECT_EQ(ep.addressType, TavWireTCPEndpoint::kIPv4);
   EXPECT_EQ(TavWireTCPEndpointToString(ep), "10.1.2.3:31031");

   ASSERT_OK(StringToTavWireTCPEndpoint("[fe80::1]", 44, ep));
   EXPECT_EQ(ep.addressType, TavWireTCPEndpoint::kIPv6);
   EXPECT_EQ(TavWireTCPEndpointToString(ep), "[fe80::1]:44");
   // The parsed text carried no scope, so it is set by hand to show that the conversion to asio
   // passes it on.
   ep.scopeId = 3;
   boost::asio::ip::tcp::endpoint asio;
   ASSERT_OK(TavWireTCPEndpointToAsioTCPEndpoint(ep, asio));
   EXPECT_EQ(asio.port(), 44);
   EXPECT_EQ(asio.address().to_v6().scope_id(), 3u);

   // For a type that is neither IPv4 nor IPv6, the text form is empty, while the asio conversion
   // returns an error.
   ep.addressType = 7;
   EXPECT_EQ(TavWireTCPEndpointToString(ep), "");
   EXPECT_ERR(TavWireTCPEndpointToAsioTCPEndpoint(ep, asio));

   // The values lie just outside 1 to 65535, plus a negative one. The address is valid, so the
   // port alone causes the refusal.
   for (int port : {0, 65536, -1}) {
      TavError e = StringToTavWireTCPEndpoint("10.0.0.1", port, ep);
      EXPECT_EQ(LastComment(e), "StringToWireTCPEndpoint invalid port: " + std::to_string(port));
   }
   EXPECT_EQ(LastComment(StringToTavWireTCPEndpoint("localhost", 80, ep)),
             "StringToWireTCPEndpoint invalid address: localhost");
}

TEST(TavWireTCPEndpointTest, AddressTests)
{
   // Starts as the opposite of the expected answer, to prove that the call writes it. The host
   // name below must likewise reset it to false, though the call itself returns false.
   bool v6 = true;
   EXPECT_TRUE(IsValidNumericIpAddress("1.2.3.4", v6));
   EXPECT_FALSE(v6);
   EXPECT_TRUE(IsValidNumericIpAddress("[::1]", v6));
   EXPECT_TRUE(v6);
   EXPECT_FALSE(IsValidNumericIpAddress("example.com", v6));
   EXPECT_FALSE(v6);
   // The IPv6 link-local prefix is 10 bits long, so it runs from fe80 through febf; fec0 in the
   // next list is the first value past it.
   for (const char* yes : {"169.254.1.1", "fe80::1", "febf::1", "[fe80::2]"}) {
      EXPECT_TRUE(IsLinkLocalAddress(yes)) << yes;
   }
   for (const char* no : {"fec0::1", "169.253.0.1", "host", "10.0.0.1"}) {
      EXPECT_FALSE(IsLinkLocalAddress(no)) << no;
   }
}

TEST(TavUtilTest, Throttle)
{
   std::vector<uint32_t> counts;
   auto act = [&](uint32_t n) { counts.push_back(n); };
   for (int i = 0; i < 3; ++i) {
      TavGloballyThrottled("every", 0, act);
   }
   EXPECT_EQ(counts, (std::vector<uint32_t>{0, 0, 0}));
   counts.clear();
   // The first call runs at once with a count of 0 and the other nine are dropped without a word.
   for (int i = 0; i < 10; ++i) {
      TavGloballyThrottled("rare", 3600LL * 1000 * 1000, act);
   }
   EXPECT_EQ(counts, std::vector<uint32_t>{0});
   // A short interval that has certainly passed reports the suppressed calls.
   counts.clear();
   TavGloballyThrottled("short", 1000, act);
   for (int i = 0; i < 9; ++i) {
      // The interval belongs to the call, not to the name: the huge one keeps these nine
      // suppressed however slow the machine is, and the last call, with 1000 again, runs and
      // reports 9.
      TavGloballyThrottled("short", 1LL << 40, act);
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(5));
   TavGloballyThrottled("short", 1000, act);
   EXPECT_EQ(counts, (std::vector<uint32_t>{0, 9}));
}

TEST(TavUtilTest, RandomRanges)
{
   for (int i = 0; i < 1000; ++i) {
      const int r = RandomInt();
      EXPECT_GE(r, 0);
      const double d = Random01();
      EXPECT_GE(d, 0.0);
      EXPECT_LT(d, 1.0);
      const int64_t l = RandomInt64();
      EXPECT_GE(l, 0);
      EXPECT_LT(l, 1LL << 48);
      const int64_t x = RandRangeInt64(-3, 3);
      EXPECT_GE(x, -3);
      EXPECT_LE(x, 3);
   }
   // Both bounds are inclusive, so equal bounds are a valid range of one value.
   EXPECT_EQ(RandRangeInt64(42, 42), 42);
}

TEST(TavUtilTest, StringsAndNames)
{
   EXPECT_EQ(ConcatenateStrings({}, ", "), "");
   EXPECT_EQ(ConcatenateStrings({"a"}, ", "), "a");
   EXPECT_EQ(ConcatenateStrings({"a", "b", "c"}, "; "), "a; b; c");

   std::string out = "x:";
   // The name is appended to what out already holds, which is why out is cleared before the next
   // call.
   DemangleTypeName("N6Kernix9ExceptionE", out);
   EXPECT_EQ(out, "x:Kernix::Exception");
   out.clear();
   DemangleTypeName("not mangled", out);
   EXPECT_EQ(out, "not mangled");

   char buf[128] = "untouched";
   // Without a +offset after the symbol the frame is refused and the buffer left alone. With one,
   // the address moves to the front and the library name is dropped.
   EXPECT_EQ(DemangleFunction("libx.so(_Z3foov) [0x1]", buf, sizeof buf), -1);
   EXPECT_STREQ(buf, "untouched");
   EXPECT_EQ(DemangleFunction("libx.so(_Z3foov+0x1a) [0x1]", buf, sizeof buf), 0);
   EXPECT_STREQ(buf, "  [0x1] foo()+0x1a");
   EXPECT_GT(GetSystemPageSize(), 0u);
}

TEST(TavUtilTest, RemovePathQuiet)
{
   const TavTest::TempDir tmp("tavrm");
   const std::string dir = tmp.Path();
   const std::string file = dir + "/f";
   FILE* f = fopen(file.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   // The order matters: the directory can go only once the file has, and removing a path that no
   // longer exists counts as success.
   EXPECT_ERR(RemovePathQuiet(dir)); // not empty
   EXPECT_OK(RemovePathQuiet(file));
   EXPECT_OK(RemovePathQuiet(file)); // already gone
   EXPECT_OK(RemovePathQuiet(dir));
}

} // namespace
