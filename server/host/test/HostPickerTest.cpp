#include "server/host/HostPicker.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/host/HostPickerOptions.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace TavServer;

struct OptionScope {
   double affinity = HostPickerOptions::hostAffinity;
   long purge = HostPickerOptions::affinityMapPurgeHrs;
   ~OptionScope()
   {
      HostPickerOptions::hostAffinity = affinity;
      HostPickerOptions::affinityMapPurgeHrs = purge;
      SetHostAffinityContext("");
   }
};

TEST(HostPicker, EveryPickerRefusesANullOrEmptySet)
{
   Kernix::Ref<AffinityHostPicker> affinity(new AffinityHostPicker);
   Kernix::Ref<HostPicker> pickers[] = {CreateRandomPicker(), affinity,
                                        CreateHostPickerFilter(CreateRandomPicker(), true)};
   const HostIdSet empty;
   for (auto& p : pickers) {
      std::string out = "unchanged";
      for (const HostIdSet* set : {static_cast<const HostIdSet*>(nullptr), &empty}) {
         TavError err = p->Pick(set, out);
         ASSERT_ERR(err);
         EXPECT_NE(err.Summarize().find("No accessible host"), std::string::npos);
         EXPECT_EQ(out, "unchanged");
      }
   }
}

TEST(HostPicker, RandomPickerReachesEveryHost)
{
   const HostIdSet hosts = {"a", "b", "c"};
   auto picker = CreateRandomPicker();
   HostIdSet seen;
   for (int i = 0; i < 300; ++i) {
      std::string out;
      ASSERT_OK(picker->Pick(&hosts, out));
      seen.insert(out);
   }
   EXPECT_EQ(seen, hosts);
}

TEST(AffinityHostPicker, AffinityOneKeepsTheHostAndZeroNeverDoes)
{
   OptionScope scope;
   const HostIdSet hosts = {"a", "b", "c", "d"};
   Kernix::Ref<AffinityHostPicker> picker(new AffinityHostPicker);
   SetHostAffinityContext("group-1");

   HostPickerOptions::hostAffinity = 1.0;
   std::string first;
   ASSERT_OK(picker->Pick(&hosts, first));
   for (int i = 0; i < 50; ++i) {
      std::string out;
      ASSERT_OK(picker->Pick(&hosts, out));
      EXPECT_EQ(out, first);
   }

   // With 0 every pick is a fresh draw: over many picks the host changes.
   HostPickerOptions::hostAffinity = 0.0;
   HostIdSet seen;
   for (int i = 0; i < 200; ++i) {
      std::string out;
      ASSERT_OK(picker->Pick(&hosts, out));
      seen.insert(out);
   }
   EXPECT_EQ(seen, hosts);

   // A remembered host that left the set is replaced and the new one kept.
   HostPickerOptions::hostAffinity = 1.0;
   std::string kept;
   ASSERT_OK(picker->Pick(&hosts, kept));
   HostIdSet without = hosts;
   without.erase(kept);
   std::string replaced;
   ASSERT_OK(picker->Pick(&without, replaced));
   EXPECT_NE(replaced, kept);
   std::string again;
   ASSERT_OK(picker->Pick(&hosts, again));
   EXPECT_EQ(again, replaced);
}

TEST(AffinityHostPicker, OutOfRangeAffinityIsRefusedAndTheMapUntouched)
{
   OptionScope scope;
   const HostIdSet hosts = {"a"};
   Kernix::Ref<AffinityHostPicker> picker(new AffinityHostPicker);
   SetHostAffinityContext("ctx");
   for (double bad : {-0.1, 1.5}) {
      HostPickerOptions::hostAffinity = bad;
      std::string out;
      EXPECT_ERR(picker->Pick(&hosts, out));
   }
   EXPECT_EQ(picker->EntryCountForTest(), 0u);
}

TEST(AffinityHostPicker, WithoutContextPicksAtRandomAndLeavesTheMap)
{
   OptionScope scope;
   const HostIdSet hosts = {"a", "b"};
   Kernix::Ref<AffinityHostPicker> picker(new AffinityHostPicker);
   std::string out;
   ASSERT_OK(picker->Pick(&hosts, out));
   EXPECT_EQ(hosts.count(out), 1u);
   EXPECT_EQ(picker->EntryCountForTest(), 0u);
}

TEST(AffinityHostPicker, ForgetAndPurge)
{
   OptionScope scope;
   HostPickerOptions::hostAffinity = 1.0;
   const HostIdSet hosts = {"a", "b", "c"};
   Kernix::Ref<AffinityHostPicker> picker(new AffinityHostPicker);

   // Forget for a context never seen leaves an aged entry that the next
   // purge drops, while the context just picked stays.
   SetHostAffinityContext("never-picked");
   picker->Forget();
   EXPECT_EQ(picker->EntryCountForTest(), 1u);
   SetHostAffinityContext("picked");
   std::string out;
   ASSERT_OK(picker->Pick(&hosts, out));
   EXPECT_EQ(picker->EntryCountForTest(), 1u);

   // A single entry is purged on every pick; with a purge age of 0 an entry
   // picked before now goes, the current one stays.
   HostPickerOptions::affinityMapPurgeHrs = 0;
   SetHostAffinityContext("other");
   ASSERT_OK(picker->Pick(&hosts, out));
   EXPECT_EQ(picker->EntryCountForTest(), 1u);

   // Without a context Forget only logs.
   SetHostAffinityContext("");
   picker->Forget();
   EXPECT_EQ(picker->EntryCountForTest(), 1u);
}

TEST(HostPickerFilter, AvoidsFailedHostsStrictOrNot)
{
   const HostIdSet hosts = {"a", "b"};
   for (bool strict : {false, true}) {
      SCOPED_TRACE(strict);
      auto filter = CreateHostPickerFilter(CreateRandomPicker(), strict);
      filter->Avoid("a");
      for (int i = 0; i < 20; ++i) {
         std::string out;
         ASSERT_OK(filter->Pick(&hosts, out));
         EXPECT_EQ(out, "b");
      }
      filter->Avoid("b");
      std::string out;
      TavError err = filter->Pick(&hosts, out);
      if (strict) {
         EXPECT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::ManagedObjectNotFound);
      } else {
         ASSERT_OK(err);
         EXPECT_EQ(hosts.count(out), 1u);
      }
   }
}

TEST(HostAffinityContext, PerThreadAndReturnsThePrevious)
{
   OptionScope scope;
   std::string previous = "x";
   SetHostAffinityContext("one", &previous);
   EXPECT_EQ(previous, "");
   SetHostAffinityContext("two", &previous);
   EXPECT_EQ(previous, "one");
   std::string other = "unset";
   std::thread([&] { other = GetHostAffinityContext(); }).join();
   EXPECT_EQ(other, "");
   EXPECT_EQ(GetHostAffinityContext(), "two");
}

} // namespace
