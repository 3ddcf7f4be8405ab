#include "server/storage/UpdateBuffer.h"

#include <cstring>

#include "platform/kernix/Exception.h"

namespace TavServer {

namespace {
thread_local UpdateBuffer* tCurrent = nullptr;
constexpr size_t kWords = 2 * sizeof(uint64_t);
size_t Align8(size_t v) { return (v + 7) & ~size_t(7); }
}  // namespace

UpdateBuffer* UpdateBuffer::Current() { return tCurrent; }
void UpdateBuffer::SetCurrent(UpdateBuffer* buffer) { tCurrent = buffer; }

void* UpdateBuffer::Carve(size_t size, Cleanup cleanup) {
  const size_t start = Align8(_top);
  const size_t end = start + Align8(size) + kWords;
  if (end > kAreaSize) {
    return nullptr;
  }
  uint64_t prev = _top;
  std::memcpy(_area + end - kWords, &prev, sizeof prev);
  std::memcpy(_area + end - sizeof(Cleanup), &cleanup, sizeof cleanup);
  _top = end;
  return _area + start;
}

void UpdateBuffer::GiveBack(void* block) {
  KERNIX_ASSERT(_top >= kWords);
  uint64_t prev = 0;
  std::memcpy(&prev, _area + _top - kWords, sizeof prev);
  KERNIX_ASSERT(static_cast<unsigned char*>(block) == _area + Align8(prev));
  _top = prev;
}

void UpdateBuffer::ResetArea() {
  while (_top != 0) {
    uint64_t prev = 0;
    Cleanup cleanup = nullptr;
    std::memcpy(&prev, _area + _top - kWords, sizeof prev);
    std::memcpy(&cleanup, _area + _top - sizeof(Cleanup), sizeof cleanup);
    if (cleanup != nullptr) {
      cleanup(_area + Align8(prev));
    }
    _top = prev;
  }
}

}  // namespace TavServer
