// Compression of replicated updates: one process-wide pool of worker
// threads compresses payloads for the wire-protocol client library and
// decompresses them for the wire-protocol server, so that neither network
// threads nor callers spend time on the codec (FastLZ, shared/FastLz.h).
//
// The first DecompressorInit of the process configures the pool; a later
// call changes only its largest update, to the larger of the two (the
// client library and the server may both start it in one process).
// RequestCompressor and Decompress require it to have run.
#pragma once

#include <cstdint>
#include <functional>

#include "shared/TavError.h"

// The compression type carried by a compressed request on the wire.
enum TavWireCompressionType : uint32_t {
   kTavWireCompressionNone = 0,
   kTavWireCompressionFastLZ = 1,
};

namespace TavShared {

// Handed to RequestCompressor's callback; usable only inside that call, on
// the worker thread that makes it.
class TavCompressor {
public:
   // Compresses length bytes in place. True when the result is smaller, with
   // its size in compressedLength and the compressed bytes at the start of
   // buffer; false leaves buffer as it was (compressedLength then holds the
   // coded size, or 0 when the length is outside [16, largest update]).
   virtual bool Compress(uint8_t* buffer, uint32_t length, uint32_t& compressedLength) = 0;
   virtual TavWireCompressionType GetType() = 0;

protected:
   virtual ~TavCompressor() = default;
};

using Completion = std::function<void(TavError)>;
// Decides where a decompression's completion runs: it receives the result
// and the completion, and must call the completion exactly once.
using CompletionDispatcher = std::function<void(TavError, Completion)>;

// Starts the process-wide pool with `threads` workers (at least 1: 0 ends
// the process with a clear message), updates of at most maxUpdateSize
// bytes, the in-place decoder or the copying one, and the dispatcher of
// every decompression result. Safe to race; the first call's threads, mode
// and dispatcher stay, and the largest update is the largest given.
void DecompressorInit(uint32_t threads, uint32_t maxUpdateSize, bool inPlace, const CompletionDispatcher& dispatcher);

// Runs fn on a worker with the pool's compressor.
void RequestCompressor(std::function<void(TavCompressor*)> fn);

// Decompresses the update at the start of buffer into the same buffer and
// completes asynchronously through the pool's dispatcher. Succeeds only when
// exactly uncompressedLength bytes come out; corrupt, truncated or overlong
// input, or sizes above the pool's largest update, complete with code 104.
// A type other than FastLZ completes with an error on the platform thread
// pool without touching the buffer.
// REQUIRES: buffer holds max(length, uncompressedLength) bytes and stays
// untouched until the completion runs.
void Decompress(uint8_t* buffer, TavWireCompressionType type, uint32_t length, uint32_t uncompressedLength,
                Completion completion);

} // namespace TavShared
