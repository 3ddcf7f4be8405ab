/*
 * Checks the digest class against known values, in its two uses: computing a SHA-512 through Init,
 * Update and Final, and holding raw bytes that came from elsewhere. It also covers the built-in
 * digests of zero data, comparison, length checks and the uses that end the process. MD5 values
 * can be held and compared but not computed, so their expected values are written out as text.
 */
#include "shared/Digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using TavShared::Digest;

// High half of each byte first and in lower case, so the result compares directly with GetDigest.
std::string Hex(const uint8_t* raw, size_t n)
{
   static const char* d = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < n; ++i) {
      s.push_back(d[raw[i] >> 4]);
      s.push_back(d[raw[i] & 0xf]);
   }
   return s;
}

// A null raw pointer asks for an object that will compute its value. The checks are EXPECT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one.
Kernix::Ref<Digest> Sha512Of(const void* data, uint32_t len)
{
   Kernix::Ref<Digest> d;
   EXPECT_TRUE(Digest::CreateDigest(TAV_DIGEST_SHA512, nullptr, 0, d));
   EXPECT_TRUE(d->Init());
   EXPECT_TRUE(d->Update(data, len));
   EXPECT_TRUE(d->Final());
   return d;
}

const char* kEmptySha512 = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                           "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
const char* kAbcSha512 = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST(DigestTest, KnownVectors)
{
   Kernix::Ref<Digest> empty = Sha512Of("", 0);
   EXPECT_EQ(empty->GetDigest(), kEmptySha512);
   // The built-in constant must equal the digest of no data at all.
   EXPECT_EQ(Hex(Digest::GetZLBRawDigest(TAV_DIGEST_SHA512), 64), kEmptySha512);
   EXPECT_EQ(Sha512Of("abc", 3)->GetDigest(), kAbcSha512);
   EXPECT_EQ(empty->GetRawDigestLen(), 64u);

   // Fed in pieces gives the same value.
   Kernix::Ref<Digest> parts;
   ASSERT_TRUE(Digest::CreateDigest(TAV_DIGEST_SHA512, nullptr, 0, parts));
   parts->Init();
   parts->Update("a", 1);
   parts->Update("bc", 2);
   parts->Final();
   EXPECT_EQ(parts->GetDigest(), kAbcSha512);
}

// The one-shot helper gives the standard value: names made from it (the
// host folder's, a datastore's root folder) stay what they were.
TEST(DigestTest, OneShotSha512)
{
   EXPECT_EQ(TavShared::Sha512Hex("abc"), kAbcSha512);
   EXPECT_EQ(TavShared::Sha512Hex(""), kEmptySha512);
   const std::vector<uint8_t> raw = TavShared::Sha512("abc", 3);
   EXPECT_EQ(Hex(raw.data(), raw.size()), kAbcSha512);
}

TEST(DigestTest, ZeroBlockConstants)
{
   // These four sizes have a constant of their own, checked against a digest computed over that
   // many zero bytes.
   for (uint32_t size : {8192u, 16384u, 32768u, 65536u}) {
      Kernix::Ref<Digest> d = Sha512Of(TavShared::gZeroRegion256K, size);
      EXPECT_EQ(std::memcmp(d->GetRawDigest(), Digest::GetZFBRawDigest(TAV_DIGEST_SHA512, size), 64), 0) << size;
   }
   // Other sizes get the constant for empty data. These lines compare pointers, so the very same
   // array must come back, not a copy.
   for (uint32_t size : {0u, 4096u, 12288u}) {
      EXPECT_EQ(Digest::GetZFBRawDigest(TAV_DIGEST_SHA512, size), Digest::GetZLBRawDigest(TAV_DIGEST_SHA512));
      EXPECT_EQ(Digest::GetZFBRawDigest(TAV_DIGEST_MD5, size), Digest::GetZLBRawDigest(TAV_DIGEST_MD5));
   }
   EXPECT_EQ(Hex(Digest::GetZLBRawDigest(TAV_DIGEST_MD5), 16), "d41d8cd98f00b204e9800998ecf8427e");
   EXPECT_EQ(Hex(Digest::GetZFBRawDigest(TAV_DIGEST_MD5, 65536), 16), "fcd6bcb56c1689fcef28b57c22475bad");
}

TEST(DigestTest, CompareAndValues)
{
   Kernix::Ref<Digest> computed = Sha512Of("abc", 3);
   Kernix::Ref<Digest> received;
   // Built from finished bytes, so it can be compared and printed without Init, Update or Final.
   ASSERT_TRUE(Digest::CreateDigest(TAV_DIGEST_SHA512, computed->GetRawDigest(), 64, received));
   EXPECT_TRUE(received->Compare(*computed));
   EXPECT_EQ(received->GetDigest(), kAbcSha512);

   // Same first 16 bytes, different types: never equal.
   Kernix::Ref<Digest> md5;
   // Takes the first 16 bytes of the SHA-512 value, so a comparison of the common prefix alone
   // would wrongly match. Both directions are checked.
   ASSERT_TRUE(Digest::CreateDigest(TAV_DIGEST_MD5, computed->GetRawDigest(), 16, md5));
   EXPECT_FALSE(md5->Compare(*computed));
   EXPECT_FALSE(computed->Compare(*md5));
   EXPECT_EQ(md5->GetDigest().size(), 32u);
   EXPECT_EQ(md5->GetRawDigestLen(), 16u);
}

// A wire buffer shorter than the digest is refused instead of over-read.
TEST(DigestTest, CreateChecksLength)
{
   const uint8_t raw[64] = {1};
   Kernix::Ref<Digest> d;
   // One byte short of what each type needs: 63 of 64 here and 15 of 16 below. The output
   // reference stays empty.
   EXPECT_FALSE(Digest::CreateDigest(TAV_DIGEST_SHA512, raw, 63, d));
   EXPECT_FALSE(d);
   EXPECT_FALSE(Digest::CreateDigest(TAV_DIGEST_MD5, raw, 15, d));
   EXPECT_FALSE(d);
   // The length is a minimum: 64 bytes are accepted for a digest that needs 16.
   EXPECT_TRUE(Digest::CreateDigest(TAV_DIGEST_MD5, raw, 64, d));
}

// The checksum code reuses one object block after block: the text must
// follow the value.
TEST(DigestTest, ReusedObjectRenewsItsText)
{
   Kernix::Ref<Digest> d = Sha512Of("", 0);
   // Reading the text before the reuse matters, since a text kept from this call would show up as
   // stale below.
   EXPECT_EQ(d->GetDigest(), kEmptySha512);
   d->Init();
   d->Update("abc", 3);
   d->Final();
   EXPECT_EQ(d->GetDigest(), kAbcSha512);
   EXPECT_EQ(d->GetDigest(), kAbcSha512);
}

TEST(DigestTest, UnsupportedUsesEndTheProcess)
{
   Kernix::Ref<Digest> d;
   // gtest runs each death statement in a child process, so the test goes on afterwards and d is
   // unchanged here.
   EXPECT_DEATH(Digest::CreateDigest(static_cast<Tav_DigestType>(3), nullptr, 0, d), "NOT_IMPLEMENTED");
   // Without raw bytes this would be an MD5 object meant for computing, which is not supported.
   EXPECT_DEATH(Digest::CreateDigest(TAV_DIGEST_MD5, nullptr, 0, d), "NOT_IMPLEMENTED");
   const uint8_t raw[16] = {};
   // Holding an MD5 value is allowed; only Init on it ends the process.
   ASSERT_TRUE(Digest::CreateDigest(TAV_DIGEST_MD5, raw, 16, d));
   EXPECT_DEATH(d->Init(), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Digest::GetZLBRawDigest(static_cast<Tav_DigestType>(0)), "NOT_IMPLEMENTED");
}

} // namespace
