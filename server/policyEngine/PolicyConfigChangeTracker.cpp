/*
 * Turns batches of inventory changes on virtual machines into add, update and remove notices for
 * protection policies. Start follows the host connection and OnConnectLocked installs a monitor
 * whose callback feeds OnInventoryUpdates. That method sorts each machine's changes, lets the
 * Handle methods bring the machine's cache entry up to date and record pending kinds in a table
 * local to the batch, then snapshots the machines and dispatches. One non-recursive mutex guards
 * state, cache and subscribers: the private methods run with it held and must not take it, and
 * subscribers are called after its release.
 */
#include "server/policyEngine/PolicyConfigChangeTracker.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "platform/kernix/Exception.h"
#include "platform/kernix/StringUtil.h"
#include "platform/nep/Nep.h"
#include "server/core/HostStateChange.h"
#include "server/host/HostImpl.h"
#include "shared/TavLogger.h"

namespace Tav::PolicyEngine {

namespace {

using Kernix::Service::Logger;
using Zulat::SoapNode;
using Zulat::Core::ObjectUpdate;
using Zulat::Core::PropertyChange;

Logger* Log() { return TavLogger::PolicyEngineLog(); }

// The level is checked before formatting, but the arguments are evaluated by the caller either
// way, so a costly argument is paid for even when the level is off.
template <class... Args>
void LogAt(int level, const char* format, const Args&... args)
{
   if (Log()->ShouldLog(level))
      Kernix::Service::Log(Log(), level, format, args...);
}

const char* OpName(PropertyChange::Op op)
{
   switch (op) {
      case PropertyChange::Op::assign: return "assign";
      case PropertyChange::Op::add: return "add";
      case PropertyChange::Op::remove: return "remove";
      case PropertyChange::Op::indirectRemove: return "indirectRemove";
   }
   return "";
}

const char* KindName(ObjectUpdate::Kind kind)
{
   switch (kind) {
      case ObjectUpdate::Kind::enter: return "enter";
      case ObjectUpdate::Kind::modify: return "modify";
      case ObjectUpdate::Kind::leave: return "leave";
   }
   return "";
}

// True for the prefix itself or something below it: "config.hardware.device[2000]" and
// "config.hardware.device.x" match "config.hardware.device", while "config.hardware.deviceChange"
// does not. A path shorter than the prefix fails the compare, so path[n] is not read past its end.
bool Under(const std::string& path, const char* prefix)
{
   const size_t n = std::char_traits<char>::length(prefix);
   return path.compare(0, n, prefix) == 0 && (path.size() == n || path[n] == '[' || path[n] == '.');
}

// The number is both the sort key in OnInventoryUpdates and the case in HandleChange, so the two
// must change together. Policies come first because uuid and disk changes record updates against
// the policy set already in the cache entry.
int PathClass(const std::string& path)
{
   if (Under(path, PolicyConfigChangeTracker::kExtraConfigPath))
      return 0;
   if (path == PolicyConfigChangeTracker::kInstanceUuidPath)
      return 1;
   if (Under(path, PolicyConfigChangeTracker::kDevicePath))
      return 2;
   return 3;
}

// The bracketed key after prefix ("x[\"k\"].rest" gives k and ".rest");
// false when there is none.
bool BracketKey(const std::string& path, size_t prefixLen, std::string& key, std::string& rest)
{
   if (path.size() <= prefixLen || path[prefixLen] != '[')
      return false;
   const size_t close = path.find(']', prefixLen);
   if (close == std::string::npos)
      return false;
   key = path.substr(prefixLen + 1, close - prefixLen - 1);
   // Quotes are stripped only as a pair, so a string key and a numeric one such as [2000] both
   // come out bare. The size check keeps a lone quote from counting as both ends.
   if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
      key = key.substr(1, key.size() - 2);
   rest = path.substr(close + 1);
   // The dot is dropped, so callers compare with "backing.fileName" and not ".backing.fileName".
   if (!rest.empty() && rest[0] == '.')
      rest = rest.substr(1);
   return true;
}

bool IsVirtualDisk(const SoapNode& device) { return device.type == "VirtualDisk"; }

int64_t ParseInt(const SoapNode& node)
{
   char* end = nullptr;
   // strtoll sets errno on overflow but does not clear it on success, so a value left by an
   // earlier call would reject a good number.
   errno = 0;
   const long long v = std::strtoll(node.text.c_str(), &end, 10);
   // An empty text needs its own test: strtoll then stops at the terminator, just as after a
   // complete number. "12a" is refused because the scan stops at the "a".
   if (node.text.empty() || *end != '\0' || errno != 0)
      throw Kernix::TypeMismatchException("Not a number: '" + node.text + "'");
   return v;
}

uint32_t ParseKey(const std::string& text)
{
   SoapNode n("key", text);
   const int64_t v = ParseInt(n);
   // The range is checked before narrowing: 4294967296 is refused here, where the cast alone would
   // turn it into key 0.
   if (v < 0 || v > UINT32_MAX)
      throw Kernix::TypeMismatchException("Not a device key: '" + text + "'");
   return static_cast<uint32_t>(v);
}

} // namespace

PolicyConfigChangeTracker::PolicyConfigChangeTracker() = default;

// Lock-free creation: several first callers may each build a tracker, but the one whose exchange
// succeeds is published and the others return that same object.
Kernix::Ref<PolicyConfigChangeTracker> PolicyConfigChangeTracker::GetInstance()
{
   static std::atomic<PolicyConfigChangeTracker*> instance{nullptr};
   PolicyConfigChangeTracker* current = instance.load(std::memory_order_acquire);
   if (current)
      return Kernix::Ref<PolicyConfigChangeTracker>(current);
   Kernix::Ref<PolicyConfigChangeTracker> made(new PolicyConfigChangeTracker());
   // The published object keeps one reference for the process's life.
   made->IncRef();
   if (instance.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel))
      return made;
   // Lost the race: the failed exchange has put the winner in current. Undoing the extra reference
   // lets the local one release the unused tracker on return.
   made->DecRef();
   return Kernix::Ref<PolicyConfigChangeTracker>(current);
}

const char* PolicyConfigChangeTracker::StateName(uint32_t state)
{
   switch (state) {
      case NONE: return "NONE";
      case CONNECTION_UP: return "CONNECTION_UP";
      case CONNECTION_DOWN: return "CONNECTION_DOWN";
      case STOPPED: return "STOPPED";
   }
   return "";
}

const char* PolicyConfigChangeTracker::TypeName(uint32_t type) { return type == TAV ? "TAV" : "UNKNOWN"; }

uint32_t PolicyConfigChangeTracker::GetState()
{
   std::lock_guard<std::mutex> g(_lock);
   return _state;
}

// After the first call the state is CONNECTION_UP or CONNECTION_DOWN, so a second Start is ignored
// even if the first could not install its filter; a later connected message tries that again.
void PolicyConfigChangeTracker::Start()
{
   LogAt(Logger::LEVEL_INFO, "Starting %1", "PolicyChangeTracker");
   std::lock_guard<std::mutex> g(_lock);
   if (_state != NONE) {
      LogAt(Logger::LEVEL_WARNING, "Ignoring the start request in the current state %1", StateName(_state));
      return;
   }
   Kernix::Ref<PolicyConfigChangeTracker> self(this);
   // The handler takes the lock Start is holding, so it must not be run on this thread while the
   // reader is being made. Its captured reference keeps the tracker alive as long as the handler
   // exists.
   _channel = new Kernix::Service::ChannelReader(TavServer::kHostManagerChannel, [self](Kernix::Object* message) {
      // The cast gives null for a null message or one of another type; both are dropped, as are
      // changes of hosts other than the local one.
      auto* change = dynamic_cast<TavServer::HostConnectionStateChange*>(message);
      if (!change || change->hostId != TavServer::kLocalHostId)
         return;
      std::lock_guard<std::mutex> lock(self->_lock);
      if (change->IsConnected())
         self->OnConnectLocked();
      else
         self->OnDisconnectLocked();
   });
   // Connects without waiting for a message. A connected message that arrives later finds
   // CONNECTION_UP and is ignored, so no second filter is made.
   OnConnectLocked();
}

// Makes a new monitor for each connection and keeps it only if its filter starts. On failure the
// state becomes CONNECTION_DOWN, from which the next connected message tries again.
void PolicyConfigChangeTracker::OnConnectLocked()
{
   LogAt(Logger::LEVEL_INFO, "Connecting policy config change tracker");
   if (_state == NONE || _state == CONNECTION_DOWN) {
      Kernix::Ref<PolicyConfigChangeTracker> self(this);
      // The callback ends in OnInventoryUpdates, which takes the lock held here, so updates must
      // not be delivered on this thread from inside StartFilter.
      Kernix::Ref<PolicyConfigMonitor> monitor(new PolicyConfigMonitor(
         [self](const std::shared_ptr<const Zulat::Core::ObjectUpdateArray>& updates, Zulat::MethodFault* fault) {
            // A fault ends the callback at once: updates passed with it are not looked at, and the
            // state and the monitor stay as they are.
            if (fault) {
               LogAt(Logger::LEVEL_WARNING,
                     "Ignoring fault from property collector filter to monitor VM inventory : \n'%1'.",
                     fault->GetMessage());
               return;
            }
            if (updates)
               self->OnInventoryUpdates(*updates);
         }));
      if (TavError err = monitor->StartFilter()) {
         err.Comment("On connecting policy change tracker.");
         err.PrintMessages(TavLogger::PolicyEngineLog(), Logger::LEVEL_ERROR);
         _state = CONNECTION_DOWN;
      } else {
         _monitor = monitor;
         _state = CONNECTION_UP;
         LogAt(Logger::LEVEL_INFO, "Policy config change tracker connected");
      }
   } else {
      LogAt(Logger::LEVEL_VERBOSE, "Ignoring kelpd connection up event in the current state, %1", StateName(_state));
   }
   // Done on every connected message, also when the filter failed or was already up; it replaces
   // whatever SetLocalHost stored.
   _localHost = LookupLocalHost();
}

// Drops the monitor but keeps the cache, so the machines that enter again after a reconnect are
// compared with what was known before.
void PolicyConfigChangeTracker::OnDisconnectLocked()
{
   LogAt(Logger::LEVEL_INFO, "Disconnecting policy config change tracker");
   if (_state == CONNECTION_UP) {
      if (_monitor)
         _monitor->Stop();
      _monitor = nullptr;
      _state = CONNECTION_DOWN;
   } else if (_state == NONE) {
      // Leaving NONE here lets a later connected message connect, since OnConnectLocked accepts
      // both states.
      _state = CONNECTION_DOWN;
   } else {
      LogAt(Logger::LEVEL_VERBOSE, "Ignoring kelpd connection down event in the current state, %1", StateName(_state));
   }
}

// One subscriber per type, and no replay: adds dispatched earlier are not repeated for a late
// subscriber. Subscribing before Start is what lets it see the first adds.
TavError PolicyConfigChangeTracker::Subscribe(PolicyType type, Subscriber subscriber)
{
   std::lock_guard<std::mutex> g(_lock);
   if (_state == STOPPED)
      return TavError::New().Comment("Cannot subscribe, connection stopped.");
   if (_subscribers.count(type) != 0)
      return TavError::New().Comment("Cannot subscribe, already exists.");
   _subscribers[type] = std::move(subscriber);
   return TavError::NONE;
}

void PolicyConfigChangeTracker::SetLocalHost(Kernix::Ref<TavServer::HostImpl> host)
{
   std::lock_guard<std::mutex> g(_lock);
   _localHost = std::move(host);
}

// Keeps one pending entry per policy identifier for the batch. For example, a new policy is
// recorded as an add and the same batch's uuid change then asks for an update: the add stays, so
// the subscriber is not told to update a policy it has not met.
void PolicyConfigChangeTracker::Record(Table& table, const Kernix::Ref<Uq::ProtectionPolicy>& policy,
                                       const CacheEntry& entry, uint32_t kind)
{
   auto [it, inserted] = table.try_emplace(policy->GetIdentifier(), Pending{entry.vm, kind, policy});
   // A pending update gives way to an add or a remove; anything else keeps
   // the first entry.
   if (!inserted && it->second.kind == PolicyUpdate && kind != PolicyUpdate)
      it->second.kind = kind;
}

// Reads the set cached in the entry, so a caller that means to clear or replace that set must call
// this first. An entry without a set records nothing.
void PolicyConfigChangeTracker::RecordAll(Table& table, const CacheEntry& entry, uint32_t kind)
{
   if (!entry.policies)
      return;
   for (const auto& p : entry.policies->GetPolicies())
      Record(table, p, entry, kind);
}

// Disk changes are of interest to replication policies only; policies of other classes get no
// update from them.
void PolicyConfigChangeTracker::RecordDiskChange(Table& table, const CacheEntry& entry)
{
   if (!entry.policies)
      return;
   for (const auto& p : entry.policies->GetPolicies()) {
      if (dynamic_cast<const Uq::VirtualMachineReplicationPolicy*>(p.get()))
         Record(table, p, entry, PolicyUpdate);
   }
}

// Compares by identifier, not by content: a policy in both sets counts as updated even if nothing
// in it changed. With a and b before and b and c after, c is added, a removed and b updated. The
// entry must still hold the old set when this is called; a missing set on either side counts as
// empty.
void PolicyConfigChangeTracker::DiffPolicies(Table& table, const CacheEntry& entry,
                                             const Uq::ProtectionPolicySet* current)
{
   static const std::vector<Kernix::Ref<Uq::ProtectionPolicy>> kNone;
   const auto& before = entry.policies ? entry.policies->GetPolicies() : kNone;
   const auto& after = current ? current->GetPolicies() : kNone;
   LogAt(Logger::LEVEL_VERBOSE, "Diffing policies for VM moId '%1, previous policies:  %2, current policies: %3'",
         entry.vm->GetId(), before.size(), after.size());
   auto has = [](const std::vector<Kernix::Ref<Uq::ProtectionPolicy>>& list, const std::string& id) {
      return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p->GetIdentifier() == id; });
   };
   size_t added = 0, removed = 0, updated = 0;
   for (const auto& p : after) {
      if (!has(before, p->GetIdentifier())) {
         Record(table, p, entry, PolicyAdd);
         ++added;
      }
   }
   // Removes carry the old policy object, as the new set has none; adds and updates carry the new
   // one.
   for (const auto& p : before) {
      if (!has(after, p->GetIdentifier())) {
         Record(table, p, entry, PolicyRemove);
         ++removed;
      }
   }
   for (const auto& p : after) {
      if (has(before, p->GetIdentifier())) {
         Record(table, p, entry, PolicyUpdate);
         ++updated;
      }
   }
   LogAt(Logger::LEVEL_TRIVIA,
         "Policy diff stats for VM moId '%1':\n%2 policy(ies) was(were) added\n%3 policy(ies) was(were) "
         "removed\n%4 policy(ies) was(were) modified",
         entry.vm->GetId(), added, removed, updated);
}

// Reads _localHost, which the lock guards, so callers hold it. A post that fails is only logged
// and does not disturb the batch.
void PolicyConfigChangeTracker::PostFailureEvent(const Zulat::MoRef& vm)
{
   if (!_localHost)
      return;
   Kernix::Ref<Zulat::MoRef> ref(new Zulat::MoRef(vm));
   SoapNode event = _localHost->NewVmEvent(ref.get());
   event.Add("eventTypeId", "tav.policy.failedPolicyProcessing");
   event.Add("severity", "error");
   event.Add("message", "Failed to process protection policy for VM.");
   _localHost->PostEvent(event).Ignored(TavLogger::MainLog(), Logger::LEVEL_INFO);
}

Kernix::Ref<Uq::ProtectionPolicySet> PolicyConfigChangeTracker::DecodePolicySet(const Zulat::MoRef& vm,
                                                                                const Zulat::SoapNode& value)
{
   std::string text;
   // Two shapes are accepted: an option value, whose "value" child holds the text, and a bare
   // leaf, which is the text itself. Anything else throws, and OnInventoryUpdates then skips the
   // change and posts the event.
   if (const SoapNode* v = value.Find("value"); v && v->children.empty())
      text = v->text;
   else if (value.children.empty())
      text = value.text;
   else
      Kernix::ThrowTypeMismatchException(typeid(std::string), typeid(SoapNode));

   std::string decoded;
   try {
      decoded = Kernix::StringUtil::Base64Decode(text);
   } catch (const Kernix::Exception& e) {
      // A decoding failure is logged and posted here and returned as none instead of thrown, so
      // the batch loop does not post a second event for it.
      LogAt(Logger::LEVEL_ERROR,
            "Failed to base64 decode the protection policy set stored in extraConfig for vm: '%1', input: '%2', "
            "error: '%3'",
            vm.GetId(), text, e.GetMessage());
      PostFailureEvent(vm);
      return {};
   }
   Kernix::Ref<Uq::ProtectionPolicySet> set;
   try {
      set = Uq::ProtectionPolicySet::FromSoap(decoded);
   } catch (const Kernix::Exception& e) {
      LogAt(Logger::LEVEL_ERROR,
            "Failed to deserialize the protection policy set for vm '%1', policy: '%2', error: '%3'", vm.GetId(),
            decoded, e.GetMessage());
      PostFailureEvent(vm);
      return {};
   }
   // Ordering by identifier makes the result independent of the order in which the policies were
   // stored.
   std::stable_sort(set->policies.begin(), set->policies.end(),
                    [](const auto& a, const auto& b) { return a->GetIdentifier() < b->GetIdentifier(); });
   return set;
}

void PolicyConfigChangeTracker::HandleExtraConfigChange(Table& table, CacheEntry& entry, ObjectUpdate::Kind kind,
                                                        const PropertyChange& change)
{
   LogAt(Logger::LEVEL_TRIVIA, "Handling extraConfig (%1/%2) update for '%3', path: '%4'", OpName(change.op),
         KindName(kind), entry.vm->GetId(), change.name);
   std::optional<SoapNode> value;
   const size_t n = std::char_traits<char>::length(kExtraConfigPath);
   // The whole array was sent: look for the policy's option among its children. Otherwise the path
   // names a single element, such as config.extraConfig["uq_protection_policy"], and the change's
   // value is that element. For other keys value stays empty.
   if (change.name.size() == n) {
      if (change.val) {
         for (const SoapNode& option : change.val->children) {
            if (option.Get("key") == kPolicyKey) {
               value = option;
               break;
            }
         }
      }
   } else {
      std::string key, rest;
      if (BracketKey(change.name, n, key, rest) && key == kPolicyKey && rest.empty())
         value = change.val;
   }
   using Op = PropertyChange::Op;
   if (kind == ObjectUpdate::Kind::enter && change.op == Op::assign && value) {
      Kernix::Ref<Uq::ProtectionPolicySet> set = DecodePolicySet(*entry.vm, *value);
      // On entering, a set that cannot be decoded leaves the cached one untouched.
      if (!set)
         return;
      if (!entry.policies) {
         for (const auto& p : set->GetPolicies())
            Record(table, p, entry, PolicyAdd);
      } else {
         // The machine was already cached, for instance from before a reconnect. Diffing reports
         // known policies as updates instead of adding them twice, and those gone from the set as
         // removes.
         DiffPolicies(table, entry, set.get());
      }
      entry.policies = set;
   } else if (kind == ObjectUpdate::Kind::modify && (change.op == Op::assign || change.op == Op::add) && value) {
      Kernix::Ref<Uq::ProtectionPolicySet> set = DecodePolicySet(*entry.vm, *value);
      if (set)
         DiffPolicies(table, entry, set.get());
      entry.policies = set;
   } else if (kind == ObjectUpdate::Kind::modify &&
              ((change.op == Op::remove && (value || change.name.size() > n)) || change.op == Op::indirectRemove)) {
      // A removed element carries no value: its bracketed key names it.
      std::string key, rest;
      // Removing another key's element, such as config.extraConfig["other"], must not drop the
      // policies, so the path has to name the policy key exactly, with nothing after the bracket.
      if (change.op == Op::remove && !value &&
          !(BracketKey(change.name, n, key, rest) && key == kPolicyKey && rest.empty()))
         return;
      // The removes are recorded first because they are read from the set that the next line
      // clears.
      RecordAll(table, entry, PolicyRemove);
      entry.policies = nullptr;
   }
}

void PolicyConfigChangeTracker::HandleInstanceUuidChange(Table& table, CacheEntry& entry, ObjectUpdate::Kind kind,
                                                         const PropertyChange& change)
{
   LogAt(Logger::LEVEL_TRIVIA, "Handling instanceUuid (%1/%2) update for '%3', path: '%4'", OpName(change.op),
         KindName(kind), entry.vm->GetId(), change.name);
   // A change without a value, or with an operation other than assign, keeps the cached uuid.
   if (kind == ObjectUpdate::Kind::leave || change.op != PropertyChange::Op::assign || !change.val)
      return;
   LogAt(Logger::LEVEL_TRIVIA, "Caching instance uuid; vmRef: '%1', instanceUuid: '%2'", entry.vm->GetId(),
         change.val->text);
   entry.instanceUuid = change.val->text;
   // Every cached policy gets an update, whether or not the uuid differs from the old one. On a
   // machine just entering, the adds recorded from its extraConfig stay adds.
   RecordAll(table, entry, PolicyUpdate);
}

// Stores the base part of the path, or the whole path when it cannot be split. A new path with the
// same base part therefore records no update.
void PolicyConfigChangeTracker::SetFileName(Table& table, CacheEntry& entry, VmDiskInfo& disk, const std::string& path)
{
   char* dir = nullptr;
   char* base = nullptr;
   std::string name = path;
   if (Nep_GetPathName(path.c_str(), &dir, &base) == 0 && base)
      name = base;
   // The name was copied into the string above, so both buffers can go. They start as null and
   // free accepts null, which covers a failed call too.
   std::free(dir);
   std::free(base);
   if (name != disk.fileName) {
      disk.fileName = name;
      RecordDiskChange(table, entry);
   }
}

// Brings one cached disk in line with a full device description. The key is parsed before the map
// is touched, so a malformed key creates no entry.
void PolicyConfigChangeTracker::MergeDisk(Table& table, CacheEntry& entry, const SoapNode& device)
{
   const uint32_t key = ParseKey(device.Get("key"));
   // Creates the entry for a key not seen before.
   VmDiskInfo& disk = entry.disks[key];
   disk.deviceKey = key;
   const SoapNode* capacity = device.Find("capacityInBytes");
   const int64_t bytes = capacity ? ParseInt(*capacity) : 0;
   // A device without a capacity is stored with 0 and records an update each time, while a present
   // capacity records one only when it differs.
   if (!capacity || bytes != disk.capacityBytes) {
      disk.capacityBytes = bytes;
      RecordDiskChange(table, entry);
   }
   // Without a backing file name the cached name stays as it was.
   if (const SoapNode* backing = device.Find("backing"); backing && backing->Find("fileName"))
      SetFileName(table, entry, disk, backing->Get("fileName"));
}

// Handles three path shapes: the whole device array, one element such as
// config.hardware.device[2000], and one property of an element such as
// config.hardware.device[2000].backing.fileName, which splits into key 2000 and
// "backing.fileName".
void PolicyConfigChangeTracker::HandleDeviceChange(Table& table, CacheEntry& entry, ObjectUpdate::Kind kind,
                                                   const PropertyChange& change)
{
   LogAt(Logger::LEVEL_TRIVIA, "Handling device (%1/%2) update for '%3', path: '%4':\n%5", OpName(change.op),
         KindName(kind), entry.vm->GetId(), change.name, change.val ? Zulat::SoapNodeToXml(*change.val) : "");
   using Op = PropertyChange::Op;
   // For a machine that enters only assigned values count; for a known one any operation goes on
   // to the path checks.
   if (!(kind == ObjectUpdate::Kind::modify || (kind == ObjectUpdate::Kind::enter && change.op == Op::assign)))
      return;
   const size_t n = std::char_traits<char>::length(kDevicePath);
   if (change.name.size() == n) {
      if (change.val)
         for (const SoapNode& device : change.val->children)
            if (IsVirtualDisk(device))
               MergeDisk(table, entry, device);
      return;
   }
   std::string keyText, rest;
   if (!BracketKey(change.name, n, keyText, rest))
      return;
   const uint32_t key = ParseKey(keyText);
   if (rest.empty()) {
      if ((change.op == Op::assign || change.op == Op::add) && change.val && IsVirtualDisk(*change.val))
         MergeDisk(table, entry, *change.val);
      else if (change.op == Op::remove || change.op == Op::indirectRemove)
         entry.disks.erase(key);
      return;
   }
   if (!change.val)
      return;
   // Only the two properties kept in the cache are followed; a change to any other property of a
   // device falls through without effect.
   if (rest == "capacityInBytes") {
      VmDiskInfo& disk = entry.disks[key];
      disk.deviceKey = key;
      disk.capacityBytes = ParseInt(*change.val);
      // Recorded without comparing with the old capacity, unlike in MergeDisk.
      RecordDiskChange(table, entry);
   } else if (rest == "backing.fileName") {
      VmDiskInfo& disk = entry.disks[key];
      disk.deviceKey = key;
      SetFileName(table, entry, disk, change.val->text);
   }
}

void PolicyConfigChangeTracker::HandleChange(Table& table, CacheEntry& entry, ObjectUpdate::Kind kind,
                                             const PropertyChange& change)
{
   switch (PathClass(change.name)) {
      case 0: HandleExtraConfigChange(table, entry, kind, change); break;
      case 1: HandleInstanceUuidChange(table, entry, kind, change); break;
      case 2: HandleDeviceChange(table, entry, kind, change); break;
      default: break;
   }
}

void PolicyConfigChangeTracker::OnInventoryUpdates(const Zulat::Core::ObjectUpdateArray& updates)
{
   // Declared outside the locked block because the dispatch below uses them after the lock is
   // released.
   std::map<uint32_t, std::vector<PolicyEngineUpdate>> lists;
   std::map<uint32_t, Subscriber> subscribers;
   {
      std::lock_guard<std::mutex> g(_lock);
      LogAt(Logger::LEVEL_VERBOSE, "Handling %1 vm inventory update(s)", updates.size());
      Table table;
      std::vector<std::string> leaving;
      for (const ObjectUpdate& update : updates) {
         if (!update.obj)
            continue;
         const std::string id = update.obj->GetId();
         if (update.kind == ObjectUpdate::Kind::leave) {
            LogAt(Logger::LEVEL_TRIVIA, "Handling (leave) update for '%1'", id);
            auto it = _cache.find(id);
            if (it != _cache.end()) {
               RecordAll(table, it->second, PolicyRemove);
               // The entry is not erased yet: the recorded removes still need its uuid and disks
               // for their snapshot.
               leaving.push_back(id);
            }
            continue;
         }
         std::vector<const PropertyChange*> changes;
         for (const PropertyChange& c : update.changeSet)
            changes.push_back(&c);
         // Puts the policy set before the uuid and the disks. The sort is stable, so several
         // changes of one class, such as an add and a later remove of the same disk, are applied
         // in the order they came.
         std::stable_sort(changes.begin(), changes.end(), [](const PropertyChange* a, const PropertyChange* b) {
            return PathClass(a->name) < PathClass(b->name);
         });
         // Machines without a policy are cached too, so their uuid and disks are already known if
         // a policy is added later.
         CacheEntry& entry = _cache[id];
         if (!entry.vm)
            entry.vm = update.obj;
         for (const PropertyChange* c : changes) {
            // A malformed value spoils only its own change.
            try {
               HandleChange(table, entry, update.kind, *c);
            } catch (const Kernix::Exception& e) {
               LogAt(Logger::LEVEL_ERROR, "Skipping malformed change '%1' of vm '%2': %3", c->name, id, e.GetMessage());
               PostFailureEvent(*update.obj);
            }
         }
      }
      LogAt(Logger::LEVEL_VERBOSE, "Extracted %1 protection policy related update(s)", table.size());
      if (table.empty())
         return;
      // Built only after the whole batch is applied, so an add recorded early still shows the
      // final uuid and disks. Each machine gets one snapshot shared by its updates: two policies
      // on one machine make two updates pointing at the same info.
      std::map<std::string, Kernix::Ref<VmInventoryInfo>> snapshots;
      for (const auto& [policyId, pending] : table) {
         auto it = _cache.find(pending.vm->GetId());
         if (it == _cache.end())
            continue;
         Kernix::Ref<VmInventoryInfo>& info = snapshots[it->first];
         if (!info) {
            info = new VmInventoryInfo();
            info->vm = it->second.vm;
            info->instanceUuid = it->second.instanceUuid;
            // The disks are copied, so a subscriber can read them without the lock while later
            // batches change the cache.
            info->disks = it->second.disks;
         }
         // The policy's class alone decides the type, and so which subscriber receives the update.
         const uint32_t type =
            dynamic_cast<const Uq::VirtualMachineReplicationPolicy*>(pending.policy.get()) ? TAV : UNKNOWN;
         lists[type].push_back(PolicyEngineUpdate{pending.kind, info, pending.policy});
      }
      // Safe for the updates already built, which refer to the snapshots and not to the cache
      // entries.
      for (const std::string& id : leaving)
         _cache.erase(id);
      // A copy, so that a subscriber may call back into the tracker, Subscribe included, without
      // blocking on the lock or disturbing the loop below.
      subscribers = _subscribers;
   }
   for (const auto& [type, subscriber] : subscribers) {
      auto it = lists.find(type);
      // A subscriber is not called with an empty list, and updates of a type without a subscriber
      // are dropped.
      if (it == lists.end())
         continue;
      LogAt(Logger::LEVEL_VERBOSE, "Dispatching %1 policy centric update(s) of type '%2' to the subscriber",
            it->second.size(), TypeName(type));
      subscriber(it->second);
   }
}

} // namespace Tav::PolicyEngine
