// The property collector of an outside agent, as its clients see it: filter
// specifications, update sets, retrieved contents, and the collector and
// filter stubs.
//
// A client creates a filter (which objects, reached from which starting
// objects through which traversals, and which of their properties); the
// collector then reports every change of those properties in update sets.
// Each update set carries a version; waiting with the version of the last
// set received returns the changes after it, and the empty version returns
// everything the filters cover as "enter" updates. A set marked truncated is
// continued at once by waiting with its version.
//
// Contract the system relies on:
//  - Values of properties are untyped SOAP trees (Remote.h): the reader
//    knows the property's form.
//  - WaitForChangesEx blocks until something changes, the wait options'
//    maxWaitSeconds passes (then it returns no set), CancelWaitForChanges is
//    called (it then throws Zulat::Fault::RequestCanceled) or the transport
//    fails (Kernix::Exception; a time-out is Kernix::TimeoutException).
//    Faults of the collector arrive as their own exception classes
//    (Orv::Fault::NotAuthenticated when the session is gone).
//  - CreateFilter returns the new filter's reference (type
//    "PropertyFilter"), unique for the collector's life, or throws the
//    collector's fault.
//  - Stubs hold only their reference and adapter: safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/Remote.h"

namespace Zulat::Core {

struct PropertySpec {
   std::string type; // "HostSystem", "Datastore", ...
   bool all = false;
   std::vector<std::string> pathSet;
};

struct TraversalSpec {
   std::string name;
   std::string type; // the type the traversal starts from
   std::string path; // the property holding the references to follow
   bool skip = false;
};

struct ObjectSpec {
   Kernix::Ref<MoRef> obj;
   bool skip = false;
   std::vector<TraversalSpec> selectSet;
};

struct FilterSpec {
   std::vector<PropertySpec> propSet;
   std::vector<ObjectSpec> objectSet;
   bool reportMissingObjectsInResults = false;
};
std::string ToString(const FilterSpec& spec);

struct PropertyChange {
   enum class Op { assign, add, remove, indirectRemove };
   std::string name;
   Op op = Op::assign;
   std::optional<SoapNode> val; // absent for remove
};

struct ObjectUpdate {
   enum class Kind { enter, modify, leave };
   Kind kind = Kind::enter;
   Kernix::Ref<MoRef> obj;
   std::vector<PropertyChange> changeSet;
};
using ObjectUpdateArray = std::vector<ObjectUpdate>;

struct MissingObject {
   Kernix::Ref<MoRef> obj;
};

struct FilterUpdate {
   Kernix::Ref<MoRef> filter;
   std::shared_ptr<const ObjectUpdateArray> objectSet; // may be absent
   std::vector<MissingObject> missingSet;

   const std::shared_ptr<const ObjectUpdateArray>& GetObjectSet() const { return objectSet; }
   const std::vector<MissingObject>& GetMissingSet() const { return missingSet; }
};
using FilterUpdateArray = std::vector<FilterUpdate>;
std::string ToString(const FilterUpdateArray& updates);

struct UpdateSet {
   std::string version;
   std::optional<bool> truncated;
   std::shared_ptr<const FilterUpdateArray> filterSet; // may be absent

   const std::shared_ptr<const FilterUpdateArray>& GetFilterSet() const { return filterSet; }
};

struct WaitOptions {
   std::optional<int32_t> maxWaitSeconds;
   std::optional<int32_t> maxObjectUpdates;
};

struct DynamicProperty {
   std::string name;
   SoapNode val;
};

struct ObjectContent {
   Kernix::Ref<MoRef> obj;
   std::vector<DynamicProperty> propSet;
   // The value of the property, or null.
   const SoapNode* Find(const std::string& name) const;
};
using ObjectContentArray = std::vector<ObjectContent>;
std::string ToString(const ObjectContentArray& contents);

struct RetrieveOptions {
   std::optional<int32_t> maxObjects;
};

struct RetrieveResult {
   std::string token; // empty when this is the last batch
   ObjectContentArray objects;
};

class PropertyCollector : public Kernix::ObjectImpl {
public:
   class Filter : public Kernix::ObjectImpl {
   public:
      virtual Kernix::Ref<MoRef> GetRef() const = 0;
      virtual void Destroy() = 0;
   };

   virtual Kernix::Ref<MoRef> CreateFilter(const FilterSpec& spec, bool partialUpdates) = 0;
   // An absent result: the wait ended without changes.
   virtual std::optional<UpdateSet> WaitForChangesEx(const std::string& version,
                                                     const std::optional<WaitOptions>& options) = 0;
   virtual void CancelWaitForChanges() = 0;
   virtual RetrieveResult RetrieveContents(const std::vector<FilterSpec>& specs, const RetrieveOptions& options) = 0;
   virtual RetrieveResult ContinueRetrieveContents(const std::string& token) = 0;
};

// The stub of the collector ref names, calling through adapter.
// Throws Kernix::InvalidArgumentException when adapter does not reach an
// outside agent (it is not a Soap::RemoteStubAdapter).
Kernix::Ref<PropertyCollector> CreatePropertyCollectorStub(MoRef* ref, StubAdapter* adapter);
// The stub of a filter. Throws the runtime's type mismatch
// (Kernix::TypeMismatchException) when ref is not a filter, and as above.
Kernix::Ref<PropertyCollector::Filter> CreateFilterStub(MoRef* ref, StubAdapter* adapter);

// The wire form of the types above (for the test agents).
SoapNode FilterSpecToNode(const std::string& name, const FilterSpec& spec);
FilterSpec FilterSpecFromNode(const SoapNode& node);
SoapNode UpdateSetToNode(const std::string& name, const UpdateSet& set);
UpdateSet UpdateSetFromNode(const SoapNode& node);
SoapNode RetrieveResultToNode(const std::string& name, const RetrieveResult& result);
RetrieveResult RetrieveResultFromNode(const SoapNode& node);

} // namespace Zulat::Core
