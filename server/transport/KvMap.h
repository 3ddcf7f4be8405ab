// KvMap: the options of one synchronisation and the results it reports, as
// key/value texts.
//
// The policy engine's options reach the transport as the sync's library
// metadata list and are read from a KvMap; the workflows write their
// results into another KvMap, which goes back to the library as the sync's
// result list. Values are texts: unsigned numbers in decimal, booleans as
// decimal numbers (any non-zero number is true), errors as
// TavError::Serialize text. A per-disk key is "<disk id>-<suffix>".
//
// Thread safety: every operation takes the map's own lock, so one map may
// be used from several threads. Merge and Assign read the other map under
// its lock first and then change this map under this one; the two locks are
// never held together.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/uqtransport/UqTransport.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavError.h"

namespace TavTransport {

class KvMap : public Kernix::ObjectImpl {
public:
   KvMap();
   KvMap(const KvMap&) = delete;
   KvMap& operator=(const KvMap&) = delete;

   // An absent key: error 146 "While looking up key '<key>'" (not logged);
   // out is left unchanged.
   TavError Get(const std::string& key, std::string& out) const;
   // Decimal conversion: leading blanks allowed, text after the digits
   // ignored. No digits, or a value beyond the type, logs the conversion
   // failure on the Transport channel and gives error 146 "While converting
   // key '<key>' to <type>"; out is left unchanged. GetBool converts as
   // 64-bit and yields value != 0.
   TavError GetUint32(const std::string& key, uint32_t& out) const;
   TavError GetUint64(const std::string& key, uint64_t& out) const;
   TavError GetBool(const std::string& key, bool& out) const;

   void Set(const std::string& key, const std::string& value);

   // Adds up results: a key whose value here is a decimal number gets the
   // sum (the other's value counts 0 when it is not one); another key
   // present here becomes "<this>,<other>"; a key missing here is copied.
   void Merge(const KvMap& other);
   // Copies every entry of other, replacing equal keys.
   void Assign(const KvMap& other);

   // Copies every item of a library list, replacing equal keys (null: none).
   void FromMetadata(const UqTransportMetadata* list);
   // A new library list of every entry, or null for an empty map. The caller
   // owns the list until it hands it to the library.
   UqTransportMetadata* ToMetadata() const;

   // One verbose line per entry: "<prefix> '<key>' => '<value>'".
   void Log(const std::string& prefix) const;

   size_t Size() const;
   std::unordered_map<std::string, std::string> Entries() const;

protected:
   ~KvMap() override = default;

private:
   TavError GetNumber(const std::string& key, uint64_t max, const char* type, uint64_t& out) const;

   Kernix::Ref<RankLockableObjectImpl> _lock;
   std::unordered_map<std::string, std::string> _map;
};

} // namespace TavTransport
