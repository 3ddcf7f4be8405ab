#include "platform/zulat/CorePropertyCollector.h"

#include <sstream>

namespace Zulat::Core {

namespace {

const char* OpName(PropertyChange::Op op)
{
   switch (op) {
      case PropertyChange::Op::assign: return "assign";
      case PropertyChange::Op::add: return "add";
      case PropertyChange::Op::remove: return "remove";
      case PropertyChange::Op::indirectRemove: return "indirectRemove";
   }
   return "assign";
}

PropertyChange::Op OpFromName(const std::string& s)
{
   if (s == "add")
      return PropertyChange::Op::add;
   if (s == "remove")
      return PropertyChange::Op::remove;
   if (s == "indirectRemove")
      return PropertyChange::Op::indirectRemove;
   return PropertyChange::Op::assign;
}

const char* KindName(ObjectUpdate::Kind k)
{
   switch (k) {
      case ObjectUpdate::Kind::enter: return "enter";
      case ObjectUpdate::Kind::modify: return "modify";
      case ObjectUpdate::Kind::leave: return "leave";
   }
   return "enter";
}

ObjectUpdate::Kind KindFromName(const std::string& s)
{
   if (s == "modify")
      return ObjectUpdate::Kind::modify;
   if (s == "leave")
      return ObjectUpdate::Kind::leave;
   return ObjectUpdate::Kind::enter;
}

std::string RefText(const Kernix::Ref<MoRef>& r) { return r ? r->GetTypeName() + ":" + r->GetId() : "(none)"; }

SoapNode Rename(SoapNode n, const std::string& name)
{
   n.name = name;
   return n;
}

class FilterStub : public PropertyCollector::Filter {
public:
   FilterStub(MoRef* ref, Soap::RemoteStubAdapter* adapter)
      : _ref(ref),
        _adapter(adapter)
   {}
   Kernix::Ref<MoRef> GetRef() const override { return _ref; }
   void Destroy() override { _adapter->Call(*_ref, "DestroyPropertyFilter", {}); }

private:
   Kernix::Ref<MoRef> _ref;
   Kernix::Ref<Soap::RemoteStubAdapter> _adapter;
};

class CollectorStub : public PropertyCollector {
public:
   CollectorStub(MoRef* ref, Soap::RemoteStubAdapter* adapter)
      : _ref(ref),
        _adapter(adapter)
   {}

   Kernix::Ref<MoRef> CreateFilter(const FilterSpec& spec, bool partialUpdates) override
   {
      SoapNode partial("partialUpdates", partialUpdates ? "true" : "false");
      SoapNode r = _adapter->Call(*_ref, "CreateFilter", {FilterSpecToNode("spec", spec), partial});
      return r.AsRef();
   }

   std::optional<UpdateSet> WaitForChangesEx(const std::string& version,
                                             const std::optional<WaitOptions>& options) override
   {
      std::vector<SoapNode> args{SoapNode("version", version)};
      if (options) {
         SoapNode o("options");
         if (options->maxWaitSeconds)
            o.AddInt("maxWaitSeconds", *options->maxWaitSeconds);
         if (options->maxObjectUpdates)
            o.AddInt("maxObjectUpdates", *options->maxObjectUpdates);
         args.push_back(std::move(o));
      }
      SoapNode r = _adapter->Call(*_ref, "WaitForUpdatesEx", args);
      if (r.children.empty() && r.text.empty())
         return std::nullopt;
      return UpdateSetFromNode(r);
   }

   void CancelWaitForChanges() override { _adapter->Call(*_ref, "CancelWaitForUpdates", {}); }

   RetrieveResult RetrieveContents(const std::vector<FilterSpec>& specs, const RetrieveOptions& options) override
   {
      std::vector<SoapNode> args;
      for (const FilterSpec& s : specs)
         args.push_back(FilterSpecToNode("specSet", s));
      SoapNode o("options");
      if (options.maxObjects)
         o.AddInt("maxObjects", *options.maxObjects);
      args.push_back(std::move(o));
      return RetrieveResultFromNode(_adapter->Call(*_ref, "RetrievePropertiesEx", args));
   }

   RetrieveResult ContinueRetrieveContents(const std::string& token) override
   {
      return RetrieveResultFromNode(_adapter->Call(*_ref, "ContinueRetrievePropertiesEx", {SoapNode("token", token)}));
   }

private:
   Kernix::Ref<MoRef> _ref;
   Kernix::Ref<Soap::RemoteStubAdapter> _adapter;
};

Soap::RemoteStubAdapter* Remote(StubAdapter* adapter)
{
   auto* remote = dynamic_cast<Soap::RemoteStubAdapter*>(adapter);
   if (!remote)
      throw Kernix::InvalidArgumentException("The stub adapter does not reach an outside agent");
   return remote;
}

} // namespace

const SoapNode* ObjectContent::Find(const std::string& name) const
{
   for (const DynamicProperty& p : propSet) {
      if (p.name == name)
         return &p.val;
   }
   return nullptr;
}

std::string ToString(const FilterSpec& spec) { return SoapNodeToXml(FilterSpecToNode("filterSpec", spec)); }

std::string ToString(const FilterUpdateArray& updates)
{
   std::ostringstream os;
   for (const FilterUpdate& f : updates) {
      os << "filter " << RefText(f.filter) << ":";
      if (f.objectSet) {
         for (const ObjectUpdate& o : *f.objectSet) {
            os << " " << KindName(o.kind) << " " << RefText(o.obj) << " {";
            for (const PropertyChange& c : o.changeSet)
               os << " " << c.name << "(" << OpName(c.op) << ")";
            os << " }";
         }
      }
      for (const MissingObject& m : f.missingSet)
         os << " missing " << RefText(m.obj);
      os << "\n";
   }
   return os.str();
}

std::string ToString(const ObjectContentArray& contents)
{
   std::ostringstream os;
   for (const ObjectContent& c : contents) {
      os << RefText(c.obj) << ":";
      for (const DynamicProperty& p : c.propSet)
         os << " " << p.name;
      os << "\n";
   }
   return os.str();
}

SoapNode FilterSpecToNode(const std::string& name, const FilterSpec& spec)
{
   SoapNode n(name, "", "PropertyFilterSpec");
   for (const PropertySpec& p : spec.propSet) {
      SoapNode& ps = n.Add(SoapNode("propSet"));
      ps.Add("type", p.type);
      ps.AddBool("all", p.all);
      for (const std::string& path : p.pathSet)
         ps.Add("pathSet", path);
   }
   for (const ObjectSpec& o : spec.objectSet) {
      SoapNode& os = n.Add(SoapNode("objectSet"));
      if (o.obj)
         os.AddRef("obj", *o.obj);
      os.AddBool("skip", o.skip);
      for (const TraversalSpec& t : o.selectSet) {
         SoapNode& ts = os.Add(SoapNode("selectSet", "", "TraversalSpec"));
         ts.Add("name", t.name);
         ts.Add("type", t.type);
         ts.Add("path", t.path);
         ts.AddBool("skip", t.skip);
      }
   }
   n.AddBool("reportMissingObjectsInResults", spec.reportMissingObjectsInResults);
   return n;
}

FilterSpec FilterSpecFromNode(const SoapNode& node)
{
   FilterSpec spec;
   for (const SoapNode* ps : node.FindAll("propSet")) {
      PropertySpec p;
      p.type = ps->Get("type");
      p.all = ps->GetBool("all");
      for (const SoapNode* path : ps->FindAll("pathSet"))
         p.pathSet.push_back(path->text);
      spec.propSet.push_back(std::move(p));
   }
   for (const SoapNode* os : node.FindAll("objectSet")) {
      ObjectSpec o;
      o.obj = os->GetRef("obj");
      o.skip = os->GetBool("skip");
      for (const SoapNode* ts : os->FindAll("selectSet"))
         o.selectSet.push_back({ts->Get("name"), ts->Get("type"), ts->Get("path"), ts->GetBool("skip")});
      spec.objectSet.push_back(std::move(o));
   }
   spec.reportMissingObjectsInResults = node.GetBool("reportMissingObjectsInResults");
   return spec;
}

SoapNode UpdateSetToNode(const std::string& name, const UpdateSet& set)
{
   SoapNode n(name, "", "UpdateSet");
   n.Add("version", set.version);
   if (set.truncated)
      n.AddBool("truncated", *set.truncated);
   if (set.filterSet) {
      for (const FilterUpdate& f : *set.filterSet) {
         SoapNode& fs = n.Add(SoapNode("filterSet"));
         if (f.filter)
            fs.AddRef("filter", *f.filter);
         if (f.objectSet) {
            for (const ObjectUpdate& o : *f.objectSet) {
               SoapNode& os = fs.Add(SoapNode("objectSet"));
               os.Add("kind", KindName(o.kind));
               if (o.obj)
                  os.AddRef("obj", *o.obj);
               for (const PropertyChange& c : o.changeSet) {
                  SoapNode& cs = os.Add(SoapNode("changeSet"));
                  cs.Add("name", c.name);
                  cs.Add("op", OpName(c.op));
                  if (c.val)
                     cs.Add(Rename(*c.val, "val"));
               }
            }
         }
         for (const MissingObject& m : f.missingSet) {
            SoapNode& ms = fs.Add(SoapNode("missingSet"));
            if (m.obj)
               ms.AddRef("obj", *m.obj);
         }
      }
   }
   return n;
}

UpdateSet UpdateSetFromNode(const SoapNode& node)
{
   UpdateSet set;
   set.version = node.Get("version");
   if (node.Find("truncated"))
      set.truncated = node.GetBool("truncated");
   std::vector<const SoapNode*> filters = node.FindAll("filterSet");
   if (!filters.empty()) {
      auto arr = std::make_shared<FilterUpdateArray>();
      for (const SoapNode* fs : filters) {
         FilterUpdate f;
         f.filter = fs->GetRef("filter");
         std::vector<const SoapNode*> objects = fs->FindAll("objectSet");
         if (!objects.empty()) {
            auto objs = std::make_shared<ObjectUpdateArray>();
            for (const SoapNode* os : objects) {
               ObjectUpdate o;
               o.kind = KindFromName(os->Get("kind"));
               o.obj = os->GetRef("obj");
               for (const SoapNode* cs : os->FindAll("changeSet")) {
                  PropertyChange c;
                  c.name = cs->Get("name");
                  c.op = OpFromName(cs->Get("op"));
                  if (const SoapNode* v = cs->Find("val"))
                     c.val = *v;
                  o.changeSet.push_back(std::move(c));
               }
               objs->push_back(std::move(o));
            }
            f.objectSet = std::move(objs);
         }
         for (const SoapNode* ms : fs->FindAll("missingSet"))
            f.missingSet.push_back({ms->GetRef("obj")});
         arr->push_back(std::move(f));
      }
      set.filterSet = std::move(arr);
   }
   return set;
}

SoapNode RetrieveResultToNode(const std::string& name, const RetrieveResult& result)
{
   SoapNode n(name, "", "RetrieveResult");
   if (!result.token.empty())
      n.Add("token", result.token);
   for (const ObjectContent& c : result.objects) {
      SoapNode& os = n.Add(SoapNode("objects"));
      if (c.obj)
         os.AddRef("obj", *c.obj);
      for (const DynamicProperty& p : c.propSet) {
         SoapNode& ps = os.Add(SoapNode("propSet"));
         ps.Add("name", p.name);
         ps.Add(Rename(p.val, "val"));
      }
   }
   return n;
}

RetrieveResult RetrieveResultFromNode(const SoapNode& node)
{
   RetrieveResult r;
   r.token = node.Get("token");
   for (const SoapNode* os : node.FindAll("objects")) {
      ObjectContent c;
      c.obj = os->GetRef("obj");
      for (const SoapNode* ps : os->FindAll("propSet")) {
         const SoapNode* v = ps->Find("val");
         c.propSet.push_back({ps->Get("name"), v ? *v : SoapNode("val")});
      }
      r.objects.push_back(std::move(c));
   }
   return r;
}

Kernix::Ref<PropertyCollector> CreatePropertyCollectorStub(MoRef* ref, StubAdapter* adapter)
{
   if (!ref)
      throw Kernix::InvalidArgumentException("ref");
   return Kernix::Ref<PropertyCollector>(new CollectorStub(ref, Remote(adapter)));
}

Kernix::Ref<PropertyCollector::Filter> CreateFilterStub(MoRef* ref, StubAdapter* adapter)
{
   if (!ref)
      throw Kernix::InvalidArgumentException("ref");
   if (ref->GetTypeName() != "PropertyFilter")
      throw Kernix::TypeMismatchException("Type mismatch: expected PropertyFilter, got " + ref->GetTypeName());
   return Kernix::Ref<PropertyCollector::Filter>(new FilterStub(ref, Remote(adapter)));
}

} // namespace Zulat::Core
