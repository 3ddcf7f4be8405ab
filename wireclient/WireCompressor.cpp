#include "wireclient/WireCompressor.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "shared/FastLz.h"
#include "shared/TavLogger.h"

namespace {

class FastLzCompressor : public WireCompressor {
 public:
  explicit FastLzCompressor(uint32_t maxLength)
      : _maxLength(maxLength), _scratch(tav_fastlz_scratch_size() / sizeof(void*) + 1),
        _out(maxLength + maxLength / 20 + 66) {}

  bool Compress(uint8_t* data, uint32_t length, uint32_t& compressedLength) override {
    if (length < 16 || length > _maxLength) {
      Kernix::Service::Log(TavLogger::WireProtocolClientLog(), 5, "Cannot compress buffer with len %1 [%2, %3]", length,
                           16, _maxLength);
      return false;
    }
    int n = tav_fastlz_compress_scratch(_scratch.data(), data, static_cast<int>(length), _out.data());
    if (n <= 0 || static_cast<uint32_t>(n) >= length) {
      return false;
    }
    std::memcpy(data, _out.data(), static_cast<size_t>(n));
    compressedLength = static_cast<uint32_t>(n);
    return true;
  }
  uint32_t GetCompressionType() const override { return 1; }

 private:
  uint32_t _maxLength;
  std::vector<void*> _scratch;
  std::vector<uint8_t> _out;
};

struct Pool {
  std::mutex lock;
  bool started = false;
  uint32_t maxLength = 0x100000;
  Kernix::Ref<Kernix::System::WorkQueue> queue;
  std::vector<std::unique_ptr<FastLzCompressor>> idle;
};

Pool& GetPool() {
  static Pool* pool = new Pool();  // lives for the process: workers may run at exit
  return *pool;
}

}  // namespace

void WireCompressorInit(uint32_t threads, uint32_t maxLength) {
  Pool& p = GetPool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.started) {
    return;
  }
  p.started = true;
  p.maxLength = maxLength;
  p.queue = Kernix::System::GetThreadPool()->CreateWorkQueue("compression-worker", static_cast<int>(threads));
  for (uint32_t i = 0; i < threads; ++i) {
    p.idle.push_back(std::make_unique<FastLzCompressor>(maxLength));
  }
}

void RequestWireCompressor(std::function<void(WireCompressor*)> callback) {
  Pool& p = GetPool();
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.started) {
      p.started = true;
      p.queue = Kernix::System::GetThreadPool()->CreateWorkQueue("compression-worker", 8);
      for (int i = 0; i < 8; ++i) {
        p.idle.push_back(std::make_unique<FastLzCompressor>(p.maxLength));
      }
    }
  }
  p.queue->Queue([cb = std::move(callback)]() {
    Pool& pool = GetPool();
    std::unique_ptr<FastLzCompressor> c;
    {
      std::lock_guard<std::mutex> g(pool.lock);
      // The queue runs at most as many tasks as there are compressors.
      c = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
    cb(c.get());
    std::lock_guard<std::mutex> g(pool.lock);
    pool.idle.push_back(std::move(c));
  });
}
