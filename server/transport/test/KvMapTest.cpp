// The options and results map of a sync: typed reads with their error texts,
// the merge rules, the library list conversions, and the defaults readers
// keep for absent or malformed keys.
#include "server/transport/KvMap.h"
#include "server/transport/TransportKeys.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavTransport;

// Checks KvMap and the Keys readers on small maps built in memory, with no sync running. Typed
// reads are driven from a table that pairs each text with its result, and a refused read must both
// explain itself in the error's messages and leave the caller's variable alone. Merge and Assign
// are run on the same pair of maps, so their results can be told apart. The last tests pass
// entries through the library's own list type and read settings whose keys are missing, malformed
// or valid.
bool HasComment(const TavError& err, const std::string& text)
{
   for (const auto& m : err.GetBody()->messages) {
      if (m == text) {
         return true;
      }
   }
   return false;
}

TEST(KvMap, GetOfAbsentKeyIsInvalidArgument)
{
   Kernix::Ref<KvMap> map(new KvMap());
   // A preset value makes it visible whether a failed Get writes to its output.
   std::string out = "kept";
   TavError err = map->Get("tav.group.id", out);
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
   EXPECT_TRUE(HasComment(err, "While looking up key 'tav.group.id'"));
   EXPECT_EQ(out, "kept");
}

TEST(KvMap, TypedReads)
{
   struct Case {
      const char* value;
      const char* type; // "u32", "u64", "bool"
      bool ok;
      uint64_t expected;
   };
   // The numeric limits come in pairs: 18446744073709551615 is the largest 64-bit value and one
   // more is refused, as 4294967296 is for 32 bits. Bools are read as numbers, so "2" gives true
   // while the word "true" is an error.
   const Case cases[] = {
      {"42", "u64", true, 42},
      {"  17abc", "u64", true, 17}, // leading blanks and trailing text
      {"", "u64", false, 0},
      {"abc", "u64", false, 0},
      {"18446744073709551615", "u64", true, 18446744073709551615ull},
      {"18446744073709551616", "u64", false, 0},
      {"4294967295", "u32", true, 4294967295u},
      {"4294967296", "u32", false, 0}, // refused rather than cut to 32 bits
      {"2", "bool", true, 1},
      {"0", "bool", true, 0},
      {"true", "bool", false, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " '" + c.value + "'");
      Kernix::Ref<KvMap> map(new KvMap());
      map->Set("k", c.value);
      TavError err;
      // No case expects 7, so an untouched output cannot be mistaken for a parsed 0.
      uint64_t got = 7;
      std::string type;
      if (std::string(c.type) == "u32") {
         uint32_t v = 7;
         err = map->GetUint32("k", v);
         got = v;
         type = "uint32";
      } else if (std::string(c.type) == "u64") {
         err = map->GetUint64("k", got);
         type = "uint64";
      } else {
         bool v = false;
         err = map->GetBool("k", v);
         // A bool cannot hold 7, so a failed read is mapped to 7 by hand to suit the shared check
         // below.
         got = err ? 7 : v;
         type = "bool";
      }
      if (c.ok) {
         EXPECT_OK(err);
         EXPECT_EQ(got, c.expected);
      } else {
         ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::InvalidArgument);
         EXPECT_TRUE(HasComment(err, "While converting key 'k' to " + type)) << TavTest::ErrorText(err);
         EXPECT_EQ(got, 7u); // left unchanged
      }
   }
}

TEST(KvMap, MergeSumsJoinsAndCopies)
{
   Kernix::Ref<KvMap> mine(new KvMap());
   Kernix::Ref<KvMap> theirs(new KvMap());
   mine->Set("d1-tav.bytesTransferred", "5");
   mine->Set("text", "a");
   mine->Set("n", "3");
   theirs->Set("d1-tav.bytesTransferred", "10");
   theirs->Set("text", "b");
   // The result stays "3" (3 + 0) and does not become "3,x", so one side without a number does not
   // turn a sum into a join.
   theirs->Set("n", "x"); // not a number: counts 0
   theirs->Set("new", "v");
   mine->Merge(*theirs);
   auto e = mine->Entries();
   EXPECT_EQ(e["d1-tav.bytesTransferred"], "15");
   EXPECT_EQ(e["text"], "a,b");
   EXPECT_EQ(e["n"], "3");
   EXPECT_EQ(e["new"], "v");
   EXPECT_EQ(theirs->Size(), 4u);

   // Assign replaces where Merge combines: the counter becomes 10, not 15 + 10.
   mine->Assign(*theirs);
   e = mine->Entries();
   EXPECT_EQ(e["d1-tav.bytesTransferred"], "10");
   EXPECT_EQ(e["text"], "b");
}

TEST(KvMap, LibraryLists)
{
   Kernix::Ref<KvMap> empty(new KvMap());
   EXPECT_EQ(empty->ToMetadata(), nullptr); // a sync may complete without a list

   UqTransportMetadata* in = UqTransport_CreateMetadata();
   UqTransport_AddMetadataItem(in, "a", "1");
   UqTransport_AddMetadataItem(in, "b", "2");
   UqTransport_AddMetadataItem(in, "a", "3"); // the later item replaces
   Kernix::Ref<KvMap> map(new KvMap());
   map->FromMetadata(in);
   // A null list adds nothing and must not clear the entries read just before.
   map->FromMetadata(nullptr);
   // The list is destroyed before the entries are compared, so the map has to hold its own copies.
   UqTransport_DestroyMetadata(in);
   EXPECT_EQ(map->Entries(), (std::unordered_map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

   UqTransportMetadata* out = map->ToMetadata();
   ASSERT_NE(out, nullptr);
   std::map<std::string, std::string> items;
   for (auto it = UqTransportMetadata_Begin(out); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
      items[UqTransportMetadata_GetKey(&it)] = UqTransportMetadata_GetValue(&it);
   }
   // The caller owns the list from ToMetadata; its keys and values were copied into strings before
   // this.
   UqTransport_DestroyMetadata(out);
   EXPECT_EQ(items, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

TEST(KvMap, ReadersKeepTheirDefaults)
{
   Kernix::Ref<KvMap> map(new KvMap());
   map->Set(Keys::kFullSyncRegionSize, "lots");
   map->Set(Keys::kFullSyncSkip, "true");
   // One above the 32-bit maximum, so the read fails and the default 32 is kept.
   map->Set(Keys::kFullSyncMaxRegions, "4294967296");
   EXPECT_EQ(Keys::Uint64Or(*map, Keys::kFullSyncRegionSize, Keys::kDefaultFullSyncRegionSize), 1073741824u);
   EXPECT_EQ(Keys::Uint64Or(*map, Keys::kFullSyncChecksumRegionSize, Keys::kDefaultFullSyncChecksumRegionSize),
             8388608u);
   EXPECT_EQ(Keys::Uint32Or(*map, Keys::kFullSyncMaxRegions, Keys::kDefaultFullSyncMaxRegions), 32u);
   EXPECT_FALSE(Keys::BoolOr(*map, Keys::kFullSyncSkip, Keys::kDefaultFullSyncSkip));
   EXPECT_EQ(Keys::Uint32Or(*map, Keys::kFileCopyBufferSize, Keys::kDefaultFileCopyBufferSize), 131072u);
   EXPECT_EQ(Keys::Uint64Or(*map, Keys::kDeltaMaxParallel, Keys::kDefaultDeltaMaxParallel), 8u);
   // 16 GiB does not fit in 32 bits, hence the 64-bit reader.
   EXPECT_EQ(Keys::Uint64Or(*map, Keys::kDeltaAllocRegionSize, Keys::kDefaultDeltaAllocRegionSize), 17179869184u);
   EXPECT_EQ(Keys::Uint64Or(*map, Keys::kDeltaReadBufferSize, Keys::kDefaultDeltaReadBufferSize), 1048576u);
   map->Set(Keys::kFullSyncSkip, "1");
   map->Set(Keys::kFullSyncRegionSize, "2097152");
   // The fallbacks here differ from the stored values, so these results can only come from the
   // map.
   EXPECT_TRUE(Keys::BoolOr(*map, Keys::kFullSyncSkip, false));
   EXPECT_EQ(Keys::Uint64Or(*map, Keys::kFullSyncRegionSize, 1), 2097152u);
   EXPECT_EQ(Keys::DiskKey("disk-1", Keys::kSourceDiskPath), "disk-1-tav.sourceDiskPath");
}

} // namespace
