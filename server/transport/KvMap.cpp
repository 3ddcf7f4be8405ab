/*
 * Keeps texts in a hash map under one lock and converts them to numbers only when a typed getter
 * or Merge asks. The typed getters fetch the text through Get, which releases the lock before
 * conversion and logging start. Merge and Assign work from the copy that Entries returns, while
 * FromMetadata and ToMetadata translate between the map and the library's list. Iteration follows
 * the hash map, so the order of logged lines and list items is unspecified.
 */
#include "server/transport/KvMap.h"

#include <limits>
#include <stdexcept>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

using Kernix::Service::Logger;

namespace TavTransport {

namespace {

// The standard unsigned conversion, with its failure text.
bool ToUnsigned(const std::string& text, uint64_t& out, std::string& why)
{
   // stoull reports failure by throwing: invalid_argument without digits, out_of_range beyond 64
   // bits. Catching here turns both into a false return, and out is written only after a
   // successful conversion. The text "12abc" gives 12.
   try {
      size_t used = 0;
      unsigned long long v = std::stoull(text, &used, 10);
      out = v;
      return true;
   } catch (const std::exception& e) {
      why = e.what();
      return false;
   }
}

} // namespace

KvMap::KvMap()
   : _lock(new RankLockableObjectImpl())
{}

TavError KvMap::Get(const std::string& key, std::string& out) const
{
   Kernix::System::ScopedLock g(*_lock);
   auto it = _map.find(key);
   if (it == _map.end()) {
      return TavError::NewTav(TavErrorCode::InvalidArgument).Comment("While looking up key '%1'", key);
   }
   out = it->second;
   return TavError::NONE;
}

TavError KvMap::GetNumber(const std::string& key, uint64_t max, const char* type, uint64_t& out) const
{
   std::string text;
   if (TavError err = Get(key, text)) {
      return err;
   }
   uint64_t v = 0;
   std::string why;
   bool ok = ToUnsigned(text, v, why);
   // A number that fits 64 bits can still be too large for the requested type. For uint32,
   // "4294967296" converts but exceeds 4294967295, so it joins the failure path below with its own
   // reason.
   if (ok && v > max) {
      ok = false;
      why = "out of range";
   }
   if (!ok) {
      Kernix::Service::Log(TavLogger::TransportLog(), Logger::LEVEL_ERROR, "Failed to convert string '%1' to %2 (%3)",
                           text, type, why);
      return TavError::NewTav(TavErrorCode::InvalidArgument).Comment("While converting key '%1' to %2", key, type);
   }
   out = v;
   return TavError::NONE;
}

TavError KvMap::GetUint32(const std::string& key, uint32_t& out) const
{
   // Converting into a 64-bit local keeps the caller's value untouched on failure; the range check
   // in GetNumber makes the later narrowing lossless.
   uint64_t v = 0;
   TavError err = GetNumber(key, std::numeric_limits<uint32_t>::max(), "uint32", v);
   if (err.IsSuccess()) {
      out = static_cast<uint32_t>(v);
   }
   return err;
}

TavError KvMap::GetUint64(const std::string& key, uint64_t& out) const
{
   return GetNumber(key, std::numeric_limits<uint64_t>::max(), "uint64", out);
}

TavError KvMap::GetBool(const std::string& key, bool& out) const
{
   std::string text;
   if (TavError err = Get(key, text)) {
      return err;
   }
   uint64_t v = 0;
   std::string why;
   if (!ToUnsigned(text, v, why)) {
      Kernix::Service::Log(TavLogger::TransportLog(), Logger::LEVEL_ERROR, "Failed to convert string '%1' to bool(%2)",
                           text, why);
      return TavError::NewTav(TavErrorCode::InvalidArgument).Comment("While converting key '%1' to bool", key);
   }
   out = v != 0;
   return TavError::NONE;
}

void KvMap::Set(const std::string& key, const std::string& value)
{
   Kernix::System::ScopedLock g(*_lock);
   _map[key] = value;
}

void KvMap::Merge(const KvMap& other)
{
   // Entries takes and releases the other map's lock before this one is taken. Two maps merging
   // into each other therefore cannot deadlock, and a map can even be merged into itself.
   std::unordered_map<std::string, std::string> theirs = other.Entries();
   Kernix::System::ScopedLock g(*_lock);
   for (const auto& [key, value] : theirs) {
      auto it = _map.find(key);
      if (it == _map.end()) {
         _map.emplace(key, value);
         continue;
      }
      uint64_t mine = 0;
      std::string why;
      // The value already here picks the rule, so merge order matters. Here "10" with "5" gives
      // "15" and "10" with "abc" stays "10", but "abc" with "10" gives "abc,10".
      if (ToUnsigned(it->second, mine, why)) {
         uint64_t add = 0;
         if (!ToUnsigned(value, add, why)) {
            add = 0;
         }
         it->second = std::to_string(mine + add);
      } else {
         it->second = it->second + "," + value;
      }
   }
}

void KvMap::Assign(const KvMap& other)
{
   std::unordered_map<std::string, std::string> theirs = other.Entries();
   Kernix::System::ScopedLock g(*_lock);
   for (auto& [key, value] : theirs) {
      // Moving is fine because theirs is a private copy; the other map keeps its values.
      _map[key] = std::move(value);
   }
}

void KvMap::FromMetadata(const UqTransportMetadata* list)
{
   Kernix::System::ScopedLock g(*_lock);
   for (auto it = UqTransportMetadata_Begin(list); !UqTransportMetadata_IsEnd(&it); UqTransportMetadata_Next(&it)) {
      _map[UqTransportMetadata_GetKey(&it)] = UqTransportMetadata_GetValue(&it);
   }
}

UqTransportMetadata* KvMap::ToMetadata() const
{
   Kernix::System::ScopedLock g(*_lock);
   if (_map.empty()) {
      return nullptr;
   }
   UqTransportMetadata* list = UqTransport_CreateMetadata();
   for (const auto& [key, value] : _map) {
      UqTransport_AddMetadataItem(list, key.c_str(), value.c_str());
   }
   return list;
}

void KvMap::Log(const std::string& prefix) const
{
   Kernix::System::ScopedLock g(*_lock);
   for (const auto& [key, value] : _map) {
      Kernix::Service::Log(TavLogger::TransportLog(), Logger::LEVEL_VERBOSE, "%1 '%2' => '%3'", prefix, key, value);
   }
}

size_t KvMap::Size() const
{
   Kernix::System::ScopedLock g(*_lock);
   return _map.size();
}

std::unordered_map<std::string, std::string> KvMap::Entries() const
{
   Kernix::System::ScopedLock g(*_lock);
   // The copy is made while the lock is held, so callers can iterate it without locking and see
   // the entries of one moment.
   return _map;
}

} // namespace TavTransport
