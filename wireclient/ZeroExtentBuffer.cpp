#include "wireclient/ZeroExtentBuffer.h"

#include <cstdlib>
#include <cstring>

#include "shared/TavCompressor.h"

namespace {

uint8_t* AllocZeroed(size_t size)
{
   void* p = std::aligned_alloc(4096, size);
   std::memset(p, 0, size);
   return static_cast<uint8_t*>(p);
}

const ZeroExtentBuffer::Buffer kEmpty{};

} // namespace

ZeroExtentBuffer::ZeroExtentBuffer()
   : _zero(AllocZeroed(kZeroBufferSize))
{}

ZeroExtentBuffer::~ZeroExtentBuffer()
{
   std::free(_zero);
   for (Buffer& b : _buffers) {
      std::free(b.data);
   }
}

ZeroExtentBuffer& ZeroExtentBuffer::Instance()
{
   static ZeroExtentBuffer instance;
   return instance;
}

void ZeroExtentBuffer::Init(TavShared::TavCompressor* compressor)
{
   ZeroExtentBuffer& z = Instance();
   std::call_once(z._once, [&] { z.Initialize(compressor); });
}

void ZeroExtentBuffer::Initialize(TavShared::TavCompressor* compressor)
{
   for (size_t i = 2; i < _buffers.size(); ++i) {
      std::free(_buffers[i].data);
   }
   _buffers.resize(2);
   _digests.resize(1);
   Buffer& b = _buffers[0];
   std::free(b.data);
   b.data = AllocZeroed(kExtentSize);
   b.size = kExtentSize;
   b.compressedSize = 0;
   _digests[0] = new TavWireProtoDigestImpl();
   _digests[0]->Reset();
   _digests[0]->Update(b.data, kExtentSize);
   _digests[0]->Finalize();
   uint32_t compressed = 0;
   if (compressor != nullptr && compressor->Compress(b.data, kExtentSize, compressed)) {
      b.compressedSize = compressed;
   } else {
      // No shorter form: zero extents then go out uncompressed.
      std::free(b.data);
      b = Buffer{};
   }
   _initialized = true;
}

const uint8_t* ZeroExtentBuffer::GetZeroBuffer() { return Instance()._zero; }

const ZeroExtentBuffer::Buffer& ZeroExtentBuffer::GetCompressed(uint64_t length) const
{
   if (length == kExtentSize && !_buffers.empty()) {
      return _buffers[0];
   }
   return _buffers.size() > 1 ? _buffers[1] : kEmpty;
}

const uint8_t* ZeroExtentBuffer::GetRawDigest(uint64_t length) const
{
   if (length != kExtentSize || _digests.empty() || !_digests[0]) {
      return nullptr;
   }
   return _digests[0]->GetRawDigest();
}
