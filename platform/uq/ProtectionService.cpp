#include "platform/uq/ProtectionService.h"

namespace Uq {

namespace {

using Zulat::SoapNode;

void AddOptional(std::vector<SoapNode>& args, const char* name, const std::optional<std::string>& value)
{
   if (value)
      args.emplace_back(name, *value);
}

SoapNode EntityNode(const Kernix::Ref<VirtualMachineProtectedEntity>& entity)
{
   return entity ? entity->ToNode("entity") : SoapNode("entity");
}

SoapNode KeyValueNode(const char* name, const KeyValue& kv)
{
   SoapNode n(name);
   n.Add("key", kv.key);
   n.Add("value", kv.value);
   return n;
}

SoapNode OptionsNode(const ProtectedEntityPersistentOptions& options)
{
   SoapNode n("persistentOptions");
   for (const VirtualMachineDiskPersistentDataItem& item : options.persistentDataItems) {
      SoapNode& i = n.Add(SoapNode("item"));
      i.AddInt("deviceKey", item.deviceKey);
      for (const KeyValue& kv : item.items)
         i.Add(KeyValueNode("kv", kv));
   }
   return n;
}

ProtectedEntityPersistentOptions OptionsFromNode(const SoapNode& node)
{
   ProtectedEntityPersistentOptions out;
   for (const SoapNode* i : node.FindAll("item")) {
      VirtualMachineDiskPersistentDataItem item;
      item.deviceKey = static_cast<int32_t>(i->GetInt("deviceKey"));
      for (const SoapNode* kv : i->FindAll("kv"))
         item.items.push_back({kv->Get("key"), kv->Get("value")});
      out.persistentDataItems.push_back(std::move(item));
   }
   return out;
}

Kernix::Ref<Zulat::MoRef> TaskOf(const SoapNode& returnval) { return returnval.GetRef("task"); }

std::vector<SoapNode> PersistentArgs(const char* mode, const Kernix::Ref<VirtualMachineProtectedEntity>& entity,
                                     const std::optional<std::string>& policyString,
                                     const std::vector<ProtectedEntityPersistentOptions>& options)
{
   std::vector<SoapNode> args{SoapNode("mode", mode), EntityNode(entity)};
   AddOptional(args, "policyString", policyString);
   for (const ProtectedEntityPersistentOptions& o : options)
      args.push_back(OptionsNode(o));
   return args;
}

} // namespace

Zulat::SoapNode VirtualMachineProtectedEntity::ToNode(const std::string& name) const
{
   SoapNode n(name, std::string(), "VirtualMachineProtectedEntity");
   n.Add("id", id);
   if (vm)
      n.AddRef("vm", *vm);
   n.Add("instanceUuid", instanceUuid);
   for (int32_t k : includedDiskKeys)
      n.AddInt("includedDiskKeys", k);
   n.AddBool("includedDisksOnly", includedDisksOnly);
   return n;
}

ProtectionService::SyncOp::TaskResult ProtectionService::SyncOp::TaskResult::FromNode(const Zulat::SoapNode& node)
{
   TaskResult out;
   for (const SoapNode* r : node.FindAll("transportProviderResults"))
      out.transportProviderResults.push_back({r->Get("key"), r->Get("value")});
   return out;
}

ProtectionService::PersistentDataOp::TaskResult
ProtectionService::PersistentDataOp::TaskResult::FromNode(const Zulat::SoapNode& node)
{
   TaskResult out;
   for (const SoapNode* o : node.FindAll("persistentOptions"))
      out.pePersistentOptions.push_back(OptionsFromNode(*o));
   return out;
}

ProtectionService::SnapshotOp ProtectionService::Snapshot(const SnapshotOp::Spec& spec) const
{
   std::vector<SoapNode> args{EntityNode(spec.entity),
                              SoapNode("type", std::to_string(static_cast<int32_t>(spec.type)))};
   AddOptional(args, "activeSnapshotId", spec.activeSnapshotId);
   AddOptional(args, "policyString", spec.policyString);
   SoapNode r = Call("Snapshot", args);
   return SnapshotOp{TaskOf(r), r.Get("snapshotId")};
}

ProtectionService::SyncOp ProtectionService::Sync(const SyncOp::Spec& spec) const
{
   std::vector<SoapNode> args{EntityNode(spec.entity)};
   AddOptional(args, "snapshotId", spec.snapshotId);
   args.emplace_back("syncType", std::to_string(static_cast<int32_t>(spec.type)));
   AddOptional(args, "id", spec.id);
   args.emplace_back("opId", spec.opId);
   args.emplace_back("transportProvider", spec.transportProvider);
   for (const KeyValue& kv : spec.options)
      args.push_back(KeyValueNode("options", kv));
   SoapNode binding("binding");
   for (const VirtualMachineUserIdBinding::DiskIdBinding& d : spec.binding.disks) {
      SoapNode& b = binding.Add(SoapNode("disk"));
      b.AddInt("deviceKey", d.deviceKey);
      b.Add("diskId", d.diskId);
   }
   args.push_back(std::move(binding));
   AddOptional(args, "policyString", spec.policyString);
   return SyncOp{TaskOf(Call("Sync", args))};
}

ProtectionService::RetireSnapshotOp ProtectionService::RetireSnapshot(const RetireSnapshotOp::Spec& spec) const
{
   std::vector<SoapNode> args{EntityNode(spec.entity), SoapNode("snapshotId", spec.snapshotId)};
   AddOptional(args, "policyString", spec.policyString);
   return RetireSnapshotOp{TaskOf(Call("RetireSnapshot", args))};
}

ProtectionService::CancelSnapshotOp ProtectionService::CancelSnapshot(const CancelSnapshotOp::Spec& spec) const
{
   std::vector<SoapNode> args{EntityNode(spec.entity), SoapNode("snapshotId", spec.snapshotId)};
   AddOptional(args, "policyString", spec.policyString);
   return CancelSnapshotOp{TaskOf(Call("CancelSnapshot", args))};
}

ProtectionService::PersistentDataOp ProtectionService::ReadPersistentData(const PersistentDataOp::ReadSpec& spec) const
{
   return PersistentDataOp{
      TaskOf(Call("PersistentData", PersistentArgs("read", spec.entity, spec.policyString, spec.persistentOptions)))};
}

ProtectionService::PersistentDataOp
ProtectionService::UpdatePersistentData(const PersistentDataOp::UpdateSpec& spec) const
{
   return PersistentDataOp{
      TaskOf(Call("PersistentData", PersistentArgs("update", spec.entity, spec.policyString, spec.persistentOptions)))};
}

} // namespace Uq
