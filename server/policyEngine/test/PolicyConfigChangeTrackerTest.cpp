// The policy tracker's table of inventory batches and the policy-centric
// updates they dispatch: adds, updates, removes, leaves, capacity changes
// and malformed values.
#include "server/policyEngine/PolicyConfigChangeTracker.h"

#include <gtest/gtest.h>

#include "platform/kernix/StringUtil.h"
#include "server/core/HostStateChange.h"
#include "tests/support/TavTestSupport.h"

namespace {

using namespace Tav::PolicyEngine;
using Zulat::SoapNode;
using Zulat::Core::ObjectUpdate;
using Zulat::Core::PropertyChange;
using Op = PropertyChange::Op;
using Kind = ObjectUpdate::Kind;

Kernix::Ref<Uq::ProtectionPolicy> Replication(const std::string& group, int32_t rpo = 15)
{
   Kernix::Ref<Uq::VirtualMachineReplicationPolicy> p(new Uq::VirtualMachineReplicationPolicy());
   p->groupId = group;
   p->targetAddress = "127.0.0.1";
   p->targetPort = 31031;
   p->rpoMinutes = rpo;
   p->diskSettings = {{2000, "disk-a"}};
   return Kernix::Ref<Uq::ProtectionPolicy>(p.get());
}

Kernix::Ref<Uq::ProtectionPolicy> Other(const std::string& key)
{
   Kernix::Ref<Uq::ProtectionPolicy> p(new Uq::ProtectionPolicy());
   p->key = key;
   return p;
}

// The stored form: Base64 of the set's SOAP text.
std::string Stored(std::vector<Kernix::Ref<Uq::ProtectionPolicy>> policies)
{
   Kernix::Ref<Uq::ProtectionPolicySet> set(new Uq::ProtectionPolicySet());
   set->policies = std::move(policies);
   return Kernix::StringUtil::Base64Encode(set->ToSoap());
}

SoapNode Option(const std::string& value)
{
   SoapNode o("val", "", "OptionValue");
   o.Add("key", PolicyConfigChangeTracker::kPolicyKey);
   o.Add("value", value);
   return o;
}

PropertyChange PolicyChange(Op op, std::optional<std::string> value)
{
   PropertyChange c;
   c.name = std::string(PolicyConfigChangeTracker::kExtraConfigPath) + "[\"uq_protection_policy\"]";
   c.op = op;
   if (value)
      c.val = Option(*value);
   return c;
}

PropertyChange Change(std::string path, std::optional<SoapNode> value, Op op = Op::assign)
{
   PropertyChange c;
   c.name = std::move(path);
   c.op = op;
   c.val = std::move(value);
   return c;
}

SoapNode Disk(int key, const std::string& capacity, const std::string& file)
{
   SoapNode d("device", "", "VirtualDisk");
   d.Add("key", std::to_string(key));
   d.Add("capacityInBytes", capacity);
   d.Add(SoapNode("backing", "", "VirtualDiskFlatVer2BackingInfo")).Add("fileName", file);
   return d;
}

SoapNode Devices(std::vector<SoapNode> devices)
{
   SoapNode n("val", "", "ArrayOfVirtualDevice");
   for (SoapNode& d : devices)
      n.Add(std::move(d));
   return n;
}

ObjectUpdate Update(Kind kind, const std::string& vm, std::vector<PropertyChange> changes)
{
   ObjectUpdate u;
   u.kind = kind;
   u.obj = new Zulat::MoRef("VirtualMachine", vm);
   u.changeSet = std::move(changes);
   return u;
}

// "add g1@vm-1" for each dispatched update of the type.
std::vector<std::string> Texts(const std::vector<PolicyEngineUpdate>& list)
{
   static const char* const kNames[] = {"add", "remove", "update"};
   std::vector<std::string> out;
   for (const PolicyEngineUpdate& u : list)
      out.push_back(std::string(kNames[u.kind]) + " " + u.policy->GetIdentifier() + "@" + u.vm->vm->GetId());
   return out;
}

class PolicyConfigChangeTrackerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_OK(tracker->Subscribe(PolicyConfigChangeTracker::TAV, [this](const auto& l) { tav.push_back(l); }));
      ASSERT_OK(tracker->Subscribe(PolicyConfigChangeTracker::UNKNOWN, [this](const auto& l) { other.push_back(l); }));
   }
   // The updates of one batch, by type (empty when none were dispatched).
   std::vector<std::string> Batch(std::vector<ObjectUpdate> updates, std::vector<std::string>* unknown = nullptr)
   {
      tav.clear();
      other.clear();
      tracker->OnInventoryUpdates(updates);
      EXPECT_LE(tav.size(), 1u);
      if (unknown)
         *unknown = other.empty() ? std::vector<std::string>{} : Texts(other[0]);
      return tav.empty() ? std::vector<std::string>{} : Texts(tav[0]);
   }
   ObjectUpdate Enter(const std::string& vm, std::vector<Kernix::Ref<Uq::ProtectionPolicy>> policies)
   {
      return Update(Kind::enter, vm,
                    {Change(PolicyConfigChangeTracker::kDevicePath, Devices({Disk(2000, "4096", "[ds1] vm/a.vmdk")})),
                     Change(PolicyConfigChangeTracker::kInstanceUuidPath, SoapNode("val", "uuid-" + vm)),
                     PolicyChange(Op::assign, Stored(std::move(policies)))});
   }

   Kernix::Ref<PolicyConfigChangeTracker> tracker{new PolicyConfigChangeTracker()};
   std::vector<std::vector<PolicyEngineUpdate>> tav, other;
};

TEST_F(PolicyConfigChangeTrackerTest, AddsUpdatesRemovesAndLeaves)
{
   struct Case {
      const char* what;
      std::vector<ObjectUpdate> batch;
      std::vector<std::string> want;
   };
   std::vector<Case> cases;
   // Instance uuid and disks of the same batch do not turn adds into updates.
   cases.push_back({"enter", {Enter("vm-1", {Replication("g2"), Replication("g1")})}, {"add g1@vm-1", "add g2@vm-1"}});
   cases.push_back(
      {"new content, a new id, a vanished id",
       {Update(Kind::modify, "vm-1", {PolicyChange(Op::assign, Stored({Replication("g1", 30), Replication("g3")}))})},
       {"update g1@vm-1", "remove g2@vm-1", "add g3@vm-1"}});
   cases.push_back({"option removed",
                    {Update(Kind::modify, "vm-1", {PolicyChange(Op::remove, std::nullopt)})},
                    {"remove g1@vm-1", "remove g3@vm-1"}});
   cases.push_back({"option set again",
                    {Update(Kind::modify, "vm-1", {PolicyChange(Op::assign, Stored({Replication("g1")}))})},
                    {"add g1@vm-1"}});
   cases.push_back({"capacity change",
                    {Update(Kind::modify, "vm-1",
                            {Change(std::string(PolicyConfigChangeTracker::kDevicePath) + "[2000].capacityInBytes",
                                    SoapNode("val", "8192"))})},
                    {"update g1@vm-1"}});
   cases.push_back({"same file name again",
                    {Update(Kind::modify, "vm-1",
                            {Change(std::string(PolicyConfigChangeTracker::kDevicePath) + "[2000].backing.fileName",
                                    SoapNode("val", "[ds2] moved/a.vmdk"))})},
                    {}});
   cases.push_back({"an undecodable value changes nothing on enter",
                    {Update(Kind::enter, "vm-2", {PolicyChange(Op::assign, "***not base64***")})},
                    {}});
   cases.push_back({"leave", {Update(Kind::leave, "vm-1", {})}, {"remove g1@vm-1"}});
   cases.push_back({"gone after leaving",
                    {Update(Kind::modify, "vm-1",
                            {Change(std::string(PolicyConfigChangeTracker::kDevicePath) + "[2000].capacityInBytes",
                                    SoapNode("val", "1"))})},
                    {}});
   for (Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Batch(std::move(c.batch)), c.want);
   }
}

TEST_F(PolicyConfigChangeTrackerTest, TheSnapshotHoldsTheMachineAndOnlyReplicationPoliciesFollowDisks)
{
   std::vector<std::string> unknown;
   EXPECT_EQ(Batch({Enter("vm-1", {Replication("g1"), Other("other-1")})}, &unknown),
             (std::vector<std::string>{"add g1@vm-1"}));
   EXPECT_EQ(unknown, (std::vector<std::string>{"add other-1@vm-1"}));
   ASSERT_EQ(tav.size(), 1u);
   const VmInventoryInfo& info = *tav[0][0].vm;
   EXPECT_EQ(info.instanceUuid, "uuid-vm-1");
   ASSERT_EQ(info.disks.size(), 1u);
   EXPECT_EQ(info.disks.at(2000), (VmDiskInfo{2000, 4096, "a.vmdk"}));

   EXPECT_EQ(Batch({Update(Kind::modify, "vm-1",
                           {Change(std::string(PolicyConfigChangeTracker::kDevicePath) + "[2000].capacityInBytes",
                                   SoapNode("val", "8192"))})},
                   &unknown),
             (std::vector<std::string>{"update g1@vm-1"}));
   EXPECT_TRUE(unknown.empty());
   EXPECT_EQ(tav[0][0].vm->disks.at(2000).capacityBytes, 8192);
}

TEST_F(PolicyConfigChangeTrackerTest, AMalformedValueSpoilsOnlyItsOwnChange)
{
   EXPECT_EQ(Batch({Update(Kind::enter, "vm-bad",
                           {Change(PolicyConfigChangeTracker::kDevicePath, Devices({Disk(2000, "12a", "a.vmdk")}))}),
                    Enter("vm-good", {Replication("g9")})}),
             (std::vector<std::string>{"add g9@vm-good"}));
}

TEST_F(PolicyConfigChangeTrackerTest, OneSubscriberPerType)
{
   TavError err = tracker->Subscribe(PolicyConfigChangeTracker::TAV, [](const auto&) {});
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Cannot subscribe, already exists."), std::string::npos) << err.Summarize();
   EXPECT_EQ(PolicyConfigChangeTracker::GetInstance().get(), PolicyConfigChangeTracker::GetInstance().get());
   EXPECT_STREQ(PolicyConfigChangeTracker::StateName(7), "");
}

} // namespace

namespace {

TEST(PolicyConfigMonitor, WatchesEveryMachineUnderTheRootFolder)
{
   Kernix::Ref<Zulat::MoRef> root(new Zulat::MoRef("Folder", "group-d1"));
   const Zulat::Core::FilterSpec spec = PolicyConfigMonitor::MakeFilterSpec(root.get());
   ASSERT_EQ(spec.objectSet.size(), 1u);
   EXPECT_EQ(spec.objectSet[0].obj->GetId(), "group-d1");
   EXPECT_TRUE(spec.objectSet[0].skip);
   ASSERT_EQ(spec.objectSet[0].selectSet.size(), 1u);
   EXPECT_EQ(spec.objectSet[0].selectSet[0].name, "Folder.childEntity");
   EXPECT_EQ(spec.objectSet[0].selectSet[0].path, "childEntity");
   ASSERT_EQ(spec.propSet.size(), 1u);
   EXPECT_EQ(spec.propSet[0].type, "VirtualMachine");
   EXPECT_EQ(spec.propSet[0].pathSet,
             (std::vector<std::string>{"config.extraConfig", "config.instanceUuid", "config.hardware.device"}));
   EXPECT_FALSE(spec.reportMissingObjectsInResults);
}

TEST(PolicyConfigChangeTrackerStates, WithoutALocalHostTheTrackerStaysDownAndTriesAgainOnConnect)
{
   Kernix::Ref<PolicyConfigChangeTracker> tracker(new PolicyConfigChangeTracker());
   tracker->Start();
   EXPECT_EQ(tracker->GetState(), PolicyConfigChangeTracker::CONNECTION_DOWN);
   // A second start changes nothing.
   tracker->Start();
   EXPECT_EQ(tracker->GetState(), PolicyConfigChangeTracker::CONNECTION_DOWN);
   // The local host's connection events are followed; other hosts' are not.
   Kernix::Ref<TavServer::HostConnectionStateChange> other(new TavServer::HostConnectionStateChange("host-9", true));
   TavServer::PostHostManagerChange(other.get());
   Kernix::Ref<TavServer::HostConnectionStateChange> up(
      new TavServer::HostConnectionStateChange(TavServer::kLocalHostId, true));
   TavServer::PostHostManagerChange(up.get());
   EXPECT_EQ(tracker->GetState(), PolicyConfigChangeTracker::CONNECTION_DOWN);
   EXPECT_OK(tracker->Subscribe(PolicyConfigChangeTracker::TAV, [](const auto&) {}));
}

} // namespace
