// A sync's progress: reporters folded into one percentage for the library and
// the management API, including reporters that expect almost nothing.
#include "server/transport/TavProgressManager.h"

#include <gtest/gtest.h>

namespace {

using namespace TavTransport;
using Info = Tav::Replica::TavManager::ReplicationVmInfo::ProgressInfo;

Kernix::Ref<Info> Fill(TavProgressManager& m)
{
   Kernix::Ref<Info> info(new Info());
   m.FillProgressInfo(*info);
   return info;
}

TEST(TavProgressManager, ReportersFoldIntoOnePercentage)
{
   Kernix::Ref<TavProgressManager> m(new TavProgressManager());
   m->Reset(nullptr, 3);
   auto a = m->GetProgressReporter("disk-a", 0);
   a->UpdateExpectedBytes(1000);
   a->UpdateProcessedBytes(900, 0, false);
   EXPECT_EQ(a->Percent(), 90);
   Kernix::Ref<Info> info = Fill(*m);
   EXPECT_EQ(info->progress, 30); // two operations have no reporter yet
   EXPECT_EQ(info->bytesTransferred, 900);
   EXPECT_EQ(info->bytesToTransfer, 1000);
   EXPECT_FALSE(info->checksumTotalBytes.IsSet());
   EXPECT_FALSE(info->checksumComparedBytes.IsSet());

   auto b = m->GetProgressReporter("disk-b", 4096);
   b->UpdateProcessedBytes(0, 0, true); // complete whatever the counts say
   EXPECT_EQ(b->Percent(), 100);
   auto dup = m->GetProgressReporter("disk-b", 1 << 20); // the first of a name counts
   dup->UpdateExpectedBytes(10);
   info = Fill(*m);
   EXPECT_EQ(info->progress, 63);
   ASSERT_TRUE(info->checksumTotalBytes.IsSet());
   EXPECT_EQ(info->checksumTotalBytes.GetValue(), 4096);
   EXPECT_FALSE(info->checksumComparedBytes.IsSet());

   b->UpdateProcessedBytes(0, 512, true);
   info = Fill(*m);
   ASSERT_TRUE(info->checksumComparedBytes.IsSet());
   EXPECT_EQ(info->checksumComparedBytes.GetValue(), 512);

   m->Reset(nullptr, 0);
   info = Fill(*m);
   EXPECT_EQ(info->progress, 0);
   EXPECT_EQ(info->bytesToTransfer, 0);
   EXPECT_FALSE(info->checksumTotalBytes.IsSet());
}

TEST(TavProgressManager, SmallAndOverfullReportersStayWithinAHundred)
{
   Kernix::Ref<TavProgressManager> m(new TavProgressManager());
   m->Reset(nullptr, 1);
   auto r = m->GetProgressReporter("disk-a", 0);
   r->UpdateProcessedBytes(0, 0, false); // nothing expected yet
   EXPECT_EQ(r->Percent(), 0);
   r->UpdateExpectedBytes(40); // below 100 bytes
   r->UpdateProcessedBytes(10, 0, false);
   EXPECT_EQ(r->Percent(), 25);
   r->UpdateProcessedBytes(5000, 0, false); // more than expected
   EXPECT_EQ(r->Percent(), 100);
   auto big = m->GetProgressReporter("disk-b", 0);
   big->UpdateExpectedBytes(1000);
   big->UpdateProcessedBytes(900, 900, false); // transferred and compared overlap
   EXPECT_EQ(big->Percent(), 100);
   EXPECT_EQ(Fill(*m)->progress, 100);
   m->Reset(nullptr, 0); // reporters hold their manager, as a workflow's end does
}

} // namespace
