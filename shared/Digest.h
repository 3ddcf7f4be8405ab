// Digest objects behind block and file checksums.
//
// A digest is created for a type, either empty (ready to hash with Init,
// Update..., Final) or holding a value received from elsewhere (ready to
// Compare and print). SHA-512 is computed; MD5 is a value holder only: it
// can be created from a value, compared and printed, never computed. One
// object may be reused for block after block (Init..Final again overwrites
// the value and its text).
//
// Thread safety: a digest object is used by one thread at a time; the
// zero-block constants are read-only and may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernix/Object.h"

struct VeshState;
struct Vesh_HashDesc;

enum Tav_DigestType : int32_t {
   TAV_DIGEST_NONE = 0,   // no digest: a file piece sent without one
   TAV_DIGEST_MD5 = 1,    // 16 bytes, values only
   TAV_DIGEST_SHA512 = 2, // 64 bytes
};

namespace TavShared {

// 262,144 zero bytes, to find all-zero blocks without hashing them.
extern const uint8_t gZeroRegion256K[256 * 1024];

// The standard SHA-512 of len bytes at data: its 64 bytes, or their
// lower-case hex (128 characters).
std::vector<uint8_t> Sha512(const void* data, size_t len);
std::string Sha512Hex(std::string_view data);

class Digest : public virtual Kernix::Object {
public:
   static constexpr uint32_t kMaxRawLen = 64;

   // Stores a new digest of `type` in `out`. With a raw value, copies the
   // type's digest length from it; `len` must be at least that length.
   // Returns false, leaving `out` untouched, when `len` is too short.
   // REQUIRES: type is 1 or 2, and raw is given for MD5 (else the process
   // ends).
   static bool CreateDigest(Tav_DigestType type, const uint8_t* raw, uint32_t len, Kernix::Ref<Digest>& out);

   // Computation; false when the hash cannot be started.
   virtual bool Init() = 0;
   virtual bool Update(const void* data, uint32_t len) = 0;
   virtual bool Final() = 0;
   // Lower-case hex of the value (32 or 128 characters).
   virtual std::string GetDigest() = 0;
   virtual uint32_t GetRawDigestLen() const = 0;
   // Same type, same length, same bytes.
   virtual bool Compare(const Digest& other) const;

   Tav_DigestType GetType() const { return _type; }
   const uint8_t* GetRawDigest() const { return _raw; }

   // The digest of the empty input.
   static const uint8_t* GetZLBRawDigest(Tav_DigestType type);
   // The digest of `size` zero bytes for 8, 16, 32 and 64 KiB; of the empty
   // input for any other size.
   static const uint8_t* GetZFBRawDigest(Tav_DigestType type, uint32_t size);

protected:
   explicit Digest(Tav_DigestType type);
   ~Digest() override = default;

   Tav_DigestType _type;
   std::string _hex; // empty until GetDigest; dropped when the value changes
   uint8_t _raw[kMaxRawLen] = {};
};

class MD5Digest : public virtual Digest, public virtual Kernix::ObjectImpl {
public:
   explicit MD5Digest(const uint8_t* raw);
   bool Init() override;
   bool Update(const void* data, uint32_t len) override;
   bool Final() override;
   std::string GetDigest() override;
   uint32_t GetRawDigestLen() const override { return 16; }
};

class Sha512Digest : public virtual Digest, public virtual Kernix::ObjectImpl {
public:
   explicit Sha512Digest(const uint8_t* raw);
   ~Sha512Digest() override;
   Sha512Digest(const Sha512Digest&) = delete;
   Sha512Digest& operator=(const Sha512Digest&) = delete;

   bool Init() override;
   bool Update(const void* data, uint32_t len) override;
   bool Final() override;
   std::string GetDigest() override;
   uint32_t GetRawDigestLen() const override { return 64; }

private:
   const Vesh_HashDesc* _desc;
   VeshState* _state = nullptr;
};

} // namespace TavShared
