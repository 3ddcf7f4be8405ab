#include "platform/uq/ProtectionPolicy.h"

#include <charconv>
#include <limits>

#include "platform/kernix/Exception.h"

namespace Uq {

namespace {

using Zulat::SoapNode;

template <class T>
T Number(const SoapNode& parent, const char* name)
{
   const SoapNode* n = parent.Find(name);
   if (!n)
      return T{};
   int64_t v = 0;
   const char* end = n->text.data() + n->text.size();
   auto [p, ec] = std::from_chars(n->text.data(), end, v);
   if (ec != std::errc() || p != end || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      throw Kernix::InvalidArgumentException("Bad number in " + std::string(name) + ": '" + n->text + "'");
   return static_cast<T>(v);
}

Kernix::Ref<ProtectionPolicy> PolicyFromNode(const SoapNode& n)
{
   if (n.type == "VirtualMachineReplicationPolicy") {
      Kernix::Ref<VirtualMachineReplicationPolicy> p(new VirtualMachineReplicationPolicy());
      p->groupId = n.Get("groupId");
      p->targetAddress = n.Get("targetAddress");
      p->targetPort = Number<int32_t>(n, "targetPort");
      p->rpoMinutes = Number<int32_t>(n, "rpoMinutes");
      p->paused = n.GetBool("paused");
      p->compression = Number<int8_t>(n, "compression");
      p->secure = n.GetBool("secure");
      for (const SoapNode* d : n.FindAll("diskSettings"))
         p->diskSettings.push_back({Number<int32_t>(*d, "deviceKey"), d->Get("diskId")});
      for (const SoapNode* d : n.FindAll("excludedDisks")) {
         SoapNode wrap;
         wrap.Add(SoapNode("k", d->text));
         p->excludedDisks.push_back(Number<int32_t>(wrap, "k"));
      }
      if (const SoapNode* s = n.Find("policyString"))
         p->policyString = s->text;
      return Kernix::Ref<ProtectionPolicy>(p.get());
   }
   Kernix::Ref<ProtectionPolicy> p(new ProtectionPolicy());
   // The first text member is the identifier.
   for (const SoapNode& c : n.children) {
      if (c.children.empty()) {
         p->key = c.text;
         break;
      }
   }
   return p;
}

} // namespace

Zulat::SoapNode ProtectionPolicy::ToNode(const std::string& name) const
{
   SoapNode n(name, "", "ProtectionPolicy");
   n.Add("key", key);
   return n;
}

Zulat::SoapNode VirtualMachineReplicationPolicy::ToNode(const std::string& name) const
{
   SoapNode n(name, "", "VirtualMachineReplicationPolicy");
   n.Add("groupId", groupId);
   n.Add("targetAddress", targetAddress);
   n.AddInt("targetPort", targetPort);
   n.AddInt("rpoMinutes", rpoMinutes);
   n.AddBool("paused", paused);
   n.AddInt("compression", compression);
   n.AddBool("secure", secure);
   for (const DiskSetting& d : diskSettings) {
      SoapNode& s = n.Add(SoapNode("diskSettings"));
      s.AddInt("deviceKey", d.deviceKey);
      s.Add("diskId", d.diskId);
   }
   for (int32_t k : excludedDisks)
      n.AddInt("excludedDisks", k);
   if (policyString)
      n.Add("policyString", *policyString);
   return n;
}

std::string ProtectionPolicySet::ToSoap() const
{
   SoapNode n("obj", "", "ProtectionPolicySet");
   for (const auto& p : policies)
      n.Add(p->ToNode("policies"));
   return Zulat::SoapNodeToXml(n);
}

Kernix::Ref<ProtectionPolicySet> ProtectionPolicySet::FromSoap(const std::string& text)
{
   SoapNode n = Zulat::ParseSoapNode(text);
   if (n.type != "ProtectionPolicySet")
      throw Kernix::InvalidArgumentException("Not a ProtectionPolicySet: '" + n.type + "'");
   Kernix::Ref<ProtectionPolicySet> set(new ProtectionPolicySet());
   for (const SoapNode* p : n.FindAll("policies"))
      set->policies.push_back(PolicyFromNode(*p));
   return set;
}

} // namespace Uq
