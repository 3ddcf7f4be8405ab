/*
 * Checks the memory estimate that a visitor adds up as it is shown the parts of a Zulat object,
 * first by calling its methods directly and then by walking real objects. The sum builds up over a
 * visitor's life, so later expectations include the earlier costs.
 */
#include "shared/ZulatObjMemoryConsumption.h"

#include <gtest/gtest.h>

#include "platform/zulat/MoRef.h"
#include "platform/zulat/Primitive.h"
#include "types/TavReplica.h"

namespace {

TEST(ZulatObjMemoryConsumptionTest, CostsPerVisit)
{
   ZulatObjMemoryConsumptionVisitor v;
   EXPECT_EQ(v.Begin(nullptr), 0);
   v.BeginDataObject(nullptr, nullptr);
   v.IntValue(nullptr, 5);
   v.UnsetValue(nullptr);
   v.EndDataObject(nullptr, nullptr);
   v.End();
   EXPECT_EQ(v.GetBytes(), 20u);

   ZulatObjMemoryConsumptionVisitor s;
   s.StringValue(nullptr, std::string(1000, 'x'));
   s.StringValue(nullptr, "");
   // Each string costs a flat 16, whether it has 1000 characters or none.
   EXPECT_EQ(s.GetBytes(), 32u);

   ZulatObjMemoryConsumptionVisitor r;
   r.MoRefValue(nullptr, Zulat::MoRef("tav.replica.Task", "task-1"));
   // 32 plus the 6 characters of the id; the type name's length adds nothing.
   EXPECT_EQ(r.GetBytes(), 32u + 6u);
   r.MoRefValue(nullptr, Zulat::MoRef("tav.replica.Task", "t", "srv"));
   EXPECT_EQ(r.GetBytes(), 38u + 32u + 1u + 3u);
   r.TypeNameValue(nullptr, "abc");
   r.LinkValue(nullptr, "ab");
   // Names and links do count their length: 8 + 3 and 8 + 2.
   EXPECT_EQ(r.GetBytes(), 74u + 11u + 10u);
}

TEST(ZulatObjMemoryConsumptionTest, WalksAnObject)
{
   Kernix::Ref<Tav::Replica::HostFilePathLocation> loc(new Tav::Replica::HostFilePathLocation());
   loc->hostDatastoreUUID = std::string(500, 'd');
   loc->hostPathname = std::string("x"); // not the bare literal: GCC at -O3 misreads it as an overlapping copy
   // One data object with two strings: 8 + 16 + 16, whatever their lengths.
   EXPECT_EQ(GetZulatObjectMemoryConsumption(loc.get()), 40);
   Kernix::Ref<Zulat::Primitive<long>> n(new Zulat::Primitive<long>(3));
   EXPECT_EQ(GetZulatObjectMemoryConsumption(n.get()), 8);
}

} // namespace
