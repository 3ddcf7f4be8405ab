// TavWireType: the identifiers and plain records that cross the boundary of
// the wire-protocol client library, used by the library and by the host
// program's source-side transport.
//
// Identifiers are texts of 1 to 63 characters: on the wire they travel in
// 64-byte NUL-padded fields. Records are plain copyable values; the digest
// and the client configuration are reference counted.
//
// Thread safety: values are used by one thread at a time; a TavDigest is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/Digest.h"
#include "shared/TavUUID.h"
#include "shared/TavWireFormat.h"

class TavError;

namespace TavWireType {

// The shared shape of group and disk ids; the tag keeps them apart.
template <class Tag>
class TextId {
public:
   TextId() = default;
   TextId(std::string text)
      : _text(std::move(text))
   {} // NOLINT: ids are built from text freely
   TextId(const char* text)
      : _text(text ? text : "")
   {} // NOLINT

   const std::string& ToString() const { return _text; }
   static TextId FromString(const std::string& text) { return TextId(text); }
   // 1 to 63 characters, counted up to the first NUL.
   bool Valid() const
   {
      size_t n = 0;
      while (n < _text.size() && _text[n] != '\0') {
         ++n;
      }
      return n - 1 <= 62; // unsigned: 0 wraps and fails
   }
   bool operator==(const TextId& o) const { return _text == o._text; }
   bool operator<(const TextId& o) const { return _text < o._text; }

private:
   std::string _text;
};

struct GroupIdTag {};
struct DiskIdTag {};
using GroupId = TextId<GroupIdTag>;
using DiskId = TextId<DiskIdTag>;

struct DiskIdHash {
   size_t operator()(const DiskId& d) const { return std::hash<std::string>()(d.ToString()); }
};

// Fills a 64-byte wire id from the text; false (field zero) for an id that
// is not Valid().
bool ToDiskUUID(const DiskId& id, Tav_DiskUUID& out);

// The client configuration the host program fills from its options.
struct WireProtocolClientConfig : public Kernix::Shared<WireProtocolClientConfig> {
   uint32_t commandStoreSize = 32;
   uint32_t maxRemoteCommands = 2048;
   uint32_t maxPacketsPerCommand = 4;
};

struct GroupConfig {
   GroupId groupId;
   bool compression = false;
};

struct Region {
   uint64_t offset = 0;
   uint64_t length = 0;
};

inline constexpr uint32_t kMaxBatchExtents = 128;

struct DiskBatchUpdate {
   struct Extent {
      uint64_t offset = 0;
      uint32_t length = 0;
   };
   Extent extents[kMaxBatchExtents];
   uint64_t extentCount = 0;
   uint64_t totalLength = 0;
   const uint8_t* data = nullptr;
};

// A disk of the group as the session sees it. The caller fills the id and
// the local size; the session reply fills the rest.
struct TavWireProtocolClientDisk {
   DiskId diskId;
   uint64_t localSizeBytes = 0;
   uint64_t remoteSizeBytes = 0;
   uint64_t currentGeneration = 0;
   uint64_t previousGeneration = 0;
   bool generationMismatch = false;
   bool capability = false;
};

// A disk entry of an instance.
struct Disk {
   DiskId diskId;
   uint32_t toolsVersion = 0;
   uint32_t cylinders = 0;
   uint32_t heads = 0;
   uint32_t sectors = 0;
   uint32_t biosCylinders = 0;
   uint32_t biosHeads = 0;
   uint32_t biosSectors = 0;
   uint64_t sizeBytes = 0;
};

// FileType and QuiesceType are the wire's (shared/TavWireFormat.h).

// A digest the library hands out (SHA-512).
class TavDigest : public Kernix::Shared<TavDigest> {
public:
   virtual ~TavDigest() = default;
   virtual bool Update(const void* data, uint32_t len) = 0;
   virtual bool Finalize() = 0;
   // Starts a new digest over the same object.
   virtual bool Reset() = 0;
   // Valid after Finalize.
   virtual const uint8_t* GetRawDigest() const = 0;
   virtual uint32_t GetRawDigestLen() const = 0;
};

} // namespace TavWireType

// The library's only digest: SHA-512 through the foundation library.
class TavWireProtoDigestImpl : public TavWireType::TavDigest {
public:
   TavWireProtoDigestImpl();
   TavWireProtoDigestImpl(const TavWireProtoDigestImpl&) = delete;
   TavWireProtoDigestImpl& operator=(const TavWireProtoDigestImpl&) = delete;

   bool Update(const void* data, uint32_t len) override;
   bool Finalize() override;
   bool Reset() override;
   const uint8_t* GetRawDigest() const override;
   uint32_t GetRawDigestLen() const override;
   Tav_DigestType GetDigestType() const;

private:
   Kernix::Ref<TavShared::Digest> _digestImpl;
   bool _finalized = false;
};
