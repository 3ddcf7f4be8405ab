// Host pickers: how the storage manager chooses one host among those that
// reach the datastores an operation needs.
//
// Pickers see host ids only, never host objects. Three kinds:
//  - RandomPickerImpl: uniform over the offered set.
//  - AffinityHostPicker: for work of the same context (a text the calling
//    thread sets with SetHostAffinityContext) it keeps the host it chose last
//    time with probability hostAffinity, so related tasks land together while
//    the load still spreads. One instance serves the whole process.
//  - HostPickerFilter: wraps another picker and avoids the hosts its caller
//    put in the avoid set (hosts that already failed the operation).
//
// Pick fills `out` only on success. Every picker fails with a plain error
// "No accessible host" for a null or empty set; a strict filter whose avoid
// set covers every offered host fails with code 106.
//
// Thread safety: the random picker has no state; the affinity picker guards
// its map with its own lock; a filter's avoid set is filled by its one owner
// before it picks. The affinity context is per thread and is not inherited by
// work the thread queues.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/kernix/Object.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavServer {

using HostIdSet = std::set<std::string>;

class HostPicker : public virtual Kernix::Object {
public:
   // REQUIRES: hosts, when given, lists host ids.
   virtual TavError Pick(const HostIdSet* hosts, std::string& out) = 0;
};

class RandomPickerImpl : public HostPicker, public Kernix::ObjectImpl {
public:
   TavError Pick(const HostIdSet* hosts, std::string& out) override;
};

class AffinityHostPicker : public HostPicker, public RankLockableObjectImpl {
public:
   AffinityHostPicker();

   // Refuses a hostAffinity outside [0, 1] with an error rather than using it.
   TavError Pick(const HostIdSet* hosts, std::string& out) override;
   // Drops the host remembered for the calling thread's context; the entry
   // stays, aged, until the next purge removes it or a pick refreshes it.
   void Forget();

   size_t EntryCountForTest();

private:
   struct Entry {
      std::string hostId; // empty: none remembered
      int64_t lastPickNs = 0;
   };
   void PurgeLocked(int64_t nowNs);

   std::map<std::string, Entry> _affinity;
   int32_t _pickCount = 0;
};

class HostPickerFilter : public HostPicker, public Kernix::ObjectImpl {
public:
   HostPickerFilter(Kernix::Ref<HostPicker> inner, bool strict);

   TavError Pick(const HostIdSet* hosts, std::string& out) override;
   void Avoid(const std::string& hostId) { _avoid.insert(hostId); }
   const HostIdSet& AvoidSet() const { return _avoid; }

private:
   const Kernix::Ref<HostPicker> _inner;
   HostIdSet _avoid;
   const bool _strict;
};

Kernix::Ref<HostPicker> CreateRandomPicker();
Kernix::Ref<HostPickerFilter> CreateHostPickerFilter(Kernix::Ref<HostPicker> inner, bool strict);

// The calling thread's affinity context. previous, when given, receives the
// context it replaces.
void SetHostAffinityContext(const std::string& context, std::string* previous = nullptr);
// The calling thread's context, or "" when it never set one.
std::string GetHostAffinityContext();

} // namespace TavServer
