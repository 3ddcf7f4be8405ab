// WireCompressor: the compressor that update payloads are compressed with,
// handed out by a shared pool of compression workers.
//
// Compress works in place: on success the data now holds the compressed
// bytes (shorter than before) and the caller may not use the original data
// again; on refusal the data is unchanged. A compressor is used by one
// thread at a time (the worker it belongs to).
//
// RequestWireCompressor queues the request and returns at once; the
// callback runs once, on a worker thread, with that worker's compressor.
#pragma once

#include <cstdint>
#include <functional>

class WireCompressor {
 public:
  virtual ~WireCompressor() = default;
  // For 16 bytes up to MaxLength(): compresses and returns true when the
  // result is shorter than the input.
  virtual bool Compress(uint8_t* data, uint32_t length, uint32_t& compressedLength) = 0;
  // The wire compression type of the output (1, FastLZ).
  virtual uint32_t GetCompressionType() const = 0;
};

// Starts the shared pool with `threads` workers whose compressors accept
// buffers up to maxLength bytes. Later calls change nothing.
void WireCompressorInit(uint32_t threads, uint32_t maxLength);
void RequestWireCompressor(std::function<void(WireCompressor*)> callback);
