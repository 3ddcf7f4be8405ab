// Property providers and the property collector of the managed-object
// runtime.
//
// A managed object that publishes properties is a property provider: while
// it changes its state it records each change of a published property (an
// assignment of a property path such as "info" or "info.progress", or the
// addition or removal of one keyed element of an array property such as
// "replicationGroups[]") and, when a section of changes is over, publishes
// the recorded changes. The property collector hands every published update
// to its listeners (the management clients' filters, tests).
//
// Contract the system relies on:
//  - One PublishPendingChanges delivers the changes recorded since the last
//    one as ONE update, in the order recorded; an assignment of a path
//    already assigned in the same update is kept once, at its first place.
//    Nothing is delivered when nothing was recorded.
//  - Recording and publishing do not lock: the provider's owner serialises
//    them (the server's objects record under their write lock and publish
//    while they hold it in read mode, so no recording can run meanwhile).
//  - Listeners run on the publishing thread, in the order they were added;
//    a listener must not record changes on the provider that publishes.
//    Adding and removing listeners is safe on any thread, also from inside a
//    listener (the change applies from the next update).
//  - PropertyCollector::Get gives the same collector for the life of the
//    process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Zulat {

struct PropertyChange {
   enum class Op { assign, add, remove };
   Op op = Op::assign;
   std::string path; // "info.progress", "replicationGroups[]"
   std::string key;  // the element's key for add and remove; empty for assign

   bool operator==(const PropertyChange& o) const { return op == o.op && path == o.path && key == o.key; }
};

struct PropertyUpdate {
   std::string moId; // the provider's managed-object id
   std::vector<PropertyChange> changes;
};

class PropertyCollector {
public:
   using Listener = std::function<void(const PropertyUpdate&)>;

   static PropertyCollector& Get();

   // Returns an id for RemoveListener.
   uint64_t AddListener(Listener listener);
   void RemoveListener(uint64_t id);

   // Delivers update to every listener. Called by the providers.
   void Publish(const PropertyUpdate& update);

private:
   std::mutex _lock;
   uint64_t _next = 1;
   std::vector<std::pair<uint64_t, Listener>> _listeners;
};

class PropertyProviderMixin {
public:
   explicit PropertyProviderMixin(std::string moId)
      : _moId(std::move(moId))
   {}
   PropertyProviderMixin(const PropertyProviderMixin&) = delete;
   PropertyProviderMixin& operator=(const PropertyProviderMixin&) = delete;
   virtual ~PropertyProviderMixin() = default;

   const std::string& GetProviderId() const { return _moId; }

   void RecordAssign(const std::string& path);
   void RecordAdd(const std::string& arrayPath, const std::string& key);
   void RecordRemove(const std::string& arrayPath, const std::string& key);
   bool HasPendingChanges() const { return !_pending.empty(); }

   // Publishes what was recorded (see the contract) and forgets it.
   void PublishPendingChanges();

protected:
   // Runs after the collector's listeners with the same update.
   virtual void OnPublished(const PropertyUpdate&) {}

private:
   const std::string _moId;
   std::vector<PropertyChange> _pending;
};

} // namespace Zulat
