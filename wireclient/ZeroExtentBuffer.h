// ZeroExtentBuffer: the process-wide all-zero extent shared by every sender
// of zero extents, with the compressed form and the SHA-512 digest of one
// 131072-byte zero extent prepared once (Init), so zero extents are neither
// compressed nor hashed again.
//
// Constructed when the library loads; read-only after Init, which runs once
// behind a once-guard. All accessors are safe on any thread after Init.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/kernix/Object.h"
#include "wireclient/TavWireType.h"

namespace TavShared {
class TavCompressor;
}

class ZeroExtentBuffer {
public:
   static constexpr uint32_t kExtentSize = 131072;
   static constexpr uint32_t kZeroBufferSize = 262144;

   struct Buffer {
      uint8_t* data = nullptr;
      uint32_t size = 0;
      uint32_t compressedSize = 0;
   };

   ZeroExtentBuffer();
   ~ZeroExtentBuffer();
   ZeroExtentBuffer(const ZeroExtentBuffer&) = delete;
   ZeroExtentBuffer& operator=(const ZeroExtentBuffer&) = delete;

   static ZeroExtentBuffer& Instance();
   // Prepares the instance once per process; later calls return at once.
   static void Init(TavShared::TavCompressor* compressor);
   void Initialize(TavShared::TavCompressor* compressor);

   static uint32_t GetExtentSize() { return kExtentSize; }
   // kZeroBufferSize zero bytes, never written.
   static const uint8_t* GetZeroBuffer();
   // The compressed form for a 131072-byte extent; the empty entry (no data,
   // sizes 0) for any other length or when no shorter form exists.
   const Buffer& GetCompressed(uint64_t length) const;
   const uint8_t* GetRawDigest(uint64_t length) const;
   static const uint8_t* GetZeroDigest(uint64_t length) { return Instance().GetRawDigest(length); }
   bool IsInitialized() const { return _initialized; }

private:
   std::vector<uint32_t> _extentSizes{kExtentSize};
   uint8_t* _zero;
   std::vector<Buffer> _buffers;
   std::vector<Kernix::Ref<TavWireType::TavDigest>> _digests;
   bool _initialized = false;
   std::once_flag _once;
};
