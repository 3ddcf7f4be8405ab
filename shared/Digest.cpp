/*
 * Holds, compares and prints digest values, and computes SHA-512. CreateDigest picks the class for
 * a type; a Sha512Digest then runs Init, Update and Final over a hash state that exists only
 * between Init and Final. The hex text is made on first request and cached, so code that changes
 * the raw bytes has to clear it. Digests of zero-filled blocks come from tables indexed by block
 * size.
 */
#include "shared/Digest.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/vesh/Vesh.h"

namespace TavShared {

// Also the input for the Sha512Zero table, so it must stay at least 64 KiB long.
const uint8_t gZeroRegion256K[256 * 1024] = {};

namespace {

// Stands in place of a return in functions that return a value, so control must not come back from
// it.
#define TAV_NOT_IMPLEMENTED() ::Kernix::Panic("NOT_IMPLEMENTED %s:%d \n", __FILE__, __LINE__)

std::string ToHex(const uint8_t* raw, uint32_t len)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string hex(len * 2, '0');
   for (uint32_t i = 0; i < len; ++i) {
      // High half first: 0xd4 becomes "d4".
      hex[2 * i] = kDigits[raw[i] >> 4];
      hex[2 * i + 1] = kDigits[raw[i] & 0xf];
   }
   return hex;
}

// Published MD5 values of the empty input and of 8, 16, 32 and 64 KiB of
// zeros: MD5 is never computed here.
constexpr uint8_t kMd5Zero[5][16] = {
   {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e},
   {0x08, 0x29, 0xf7, 0x17, 0x40, 0xaa, 0xb1, 0xab, 0x98, 0xb3, 0x3e, 0xae, 0x21, 0xde, 0xe1, 0x22},
   {0xce, 0x33, 0x8f, 0xe6, 0x89, 0x97, 0x78, 0xaa, 0xcf, 0xc2, 0x84, 0x14, 0xf2, 0xd9, 0x49, 0x8b},
   {0xbb, 0x7d, 0xf0, 0x4e, 0x1b, 0x0a, 0x25, 0x70, 0x65, 0x75, 0x27, 0xa7, 0xe1, 0x08, 0xae, 0x23},
   {0xfc, 0xd6, 0xbc, 0xb5, 0x6c, 0x16, 0x89, 0xfc, 0xef, 0x28, 0xb5, 0x7c, 0x22, 0x47, 0x5b, 0xad},
};

// SHA-512 of the same inputs, computed once on first use.
struct Sha512Zero {
   uint8_t values[5][64];
   Sha512Zero()
   {
      // Same order as kMd5Zero and the indexes from ZeroIndex; the three must change together.
      static const uint32_t kSizes[5] = {0, 8192, 16384, 32768, 65536};
      for (int i = 0; i < 5; ++i) {
         VeshState* s = VeshState_Create(Vesh_SHA512());
         KERNIX_ASSERT(s != nullptr);
         VeshState_Process(s, gZeroRegion256K, kSizes[i]);
         VeshState_Finish(s, values[i]);
      }
   }
};

const Sha512Zero& Sha512Zeros()
{
   // Never deleted, so pointers given out by ZeroDigest stay valid during process exit. The
   // language makes the first initialisation safe between threads.
   static const Sha512Zero* zeros = new Sha512Zero();
   return *zeros;
}

// Index 0 is the empty input, so a size such as 12288 yields the digest of no bytes, not of 12288
// zeros. Callers must check the size before comparing a block with it.
int ZeroIndex(uint32_t size)
{
   switch (size) {
      case 8192: return 1;
      case 16384: return 2;
      case 32768: return 3;
      case 65536: return 4;
      default: return 0;
   }
}

const uint8_t* ZeroDigest(Tav_DigestType type, int index)
{
   if (type == TAV_DIGEST_MD5) {
      return kMd5Zero[index];
   }
   if (type == TAV_DIGEST_SHA512) {
      return Sha512Zeros().values[index];
   }
   TAV_NOT_IMPLEMENTED();
}

} // namespace

Digest::Digest(Tav_DigestType type)
   : _type(type)
{}

bool Digest::CreateDigest(Tav_DigestType type, const uint8_t* raw, uint32_t len, Kernix::Ref<Digest>& out)
{
   if (type == TAV_DIGEST_SHA512) {
      // Without a raw value len is ignored and the object starts empty, ready for Init. A longer
      // value is accepted, and only its first 64 bytes are used.
      if (raw != nullptr && len < 64) {
         return false;
      }
      out = new Sha512Digest(raw);
      return true;
   }
   if (type == TAV_DIGEST_MD5 && raw != nullptr) {
      if (len < 16) {
         return false;
      }
      out = new MD5Digest(raw);
      return true;
   }
   TAV_NOT_IMPLEMENTED();
}

bool Digest::Compare(const Digest& other) const
{
   // Lengths are compared before the bytes. A digest that was never given a value holds zeros, so
   // two fresh SHA-512 objects compare equal.
   return _type == other._type && GetRawDigestLen() == other.GetRawDigestLen() &&
          std::memcmp(_raw, other._raw, GetRawDigestLen()) == 0;
}

const uint8_t* Digest::GetZLBRawDigest(Tav_DigestType type) { return ZeroDigest(type, 0); }

const uint8_t* Digest::GetZFBRawDigest(Tav_DigestType type, uint32_t size) { return ZeroDigest(type, ZeroIndex(size)); }

MD5Digest::MD5Digest(const uint8_t* raw)
   : Digest(TAV_DIGEST_MD5)
{
   // Needs 16 readable bytes; CreateDigest has checked that before it gets here.
   std::memcpy(_raw, raw, 16);
}

bool MD5Digest::Init() { TAV_NOT_IMPLEMENTED(); }
bool MD5Digest::Update(const void*, uint32_t) { TAV_NOT_IMPLEMENTED(); }
bool MD5Digest::Final() { TAV_NOT_IMPLEMENTED(); }

std::string MD5Digest::GetDigest()
{
   if (_hex.empty()) {
      _hex = ToHex(_raw, 16);
   }
   return _hex;
}

Sha512Digest::Sha512Digest(const uint8_t* raw)
   : Digest(TAV_DIGEST_SHA512),
     _desc(Vesh_SHA512())
{
   if (raw != nullptr) {
      std::memcpy(_raw, raw, 64);
   }
}

// _state is null here unless an Init was not followed by Final.
Sha512Digest::~Sha512Digest() { VeshState_Destroy(_state); }

bool Sha512Digest::Init()
{
   // A reused object starts a new value: its old text must not survive.
   _hex.clear();
   // Drops the state of a computation that was begun but not finished, which would otherwise leak.
   VeshState_Destroy(_state);
   _state = VeshState_Create(_desc);
   return _state != nullptr;
}

// Needs a successful Init first, since _state is null before it and after Final.
bool Sha512Digest::Update(const void* data, uint32_t len)
{
   VeshState_Process(_state, data, len);
   return true;
}

bool Sha512Digest::Final()
{
   VeshState_Finish(_state, _raw);
   // A finished state must not reach VeshState_Destroy through the destructor or the next Init.
   _state = nullptr;
   // Cleared again because GetDigest may have been called since Init and cached the text of the
   // previous value.
   _hex.clear();
   return true;
}

std::string Sha512Digest::GetDigest()
{
   if (_hex.empty()) {
      _hex = ToHex(_raw, 64);
   }
   return _hex;
}

std::vector<uint8_t> Sha512(const void* data, size_t len)
{
   std::vector<uint8_t> raw(SHA512_DIGEST_LENGTH);
   ::SHA512(static_cast<const unsigned char*>(data), len, raw.data());
   return raw;
}

std::string Sha512Hex(std::string_view data)
{
   const std::vector<uint8_t> raw = Sha512(data.data(), data.size());
   return ToHex(raw.data(), static_cast<uint32_t>(raw.size()));
}

} // namespace TavShared
