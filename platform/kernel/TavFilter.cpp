/*
 * Answers extent-size requests made by ioctl on a control node that TavFilter_Load registers with
 * Ioctl as its handler. Ioctl reads the operation and an address from the caller's block, works
 * out the extent and writes a status back. The loaded nodes, the test override and the request
 * count share one mutex.
 */
#include "platform/kernel/TavFilter.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/kernel/HvkDevice.h"

namespace {

struct Filter {
   std::mutex lock;
   std::set<std::string> loaded;
   int64_t fixedExtent = -1;
   int32_t fixedStatus = 0;
   uint32_t requests = 0;
};

Filter& F()
{
   static Filter* f = new Filter;
   return *f;
}

constexpr int32_t kStatusUnknownOp = 0xbad0002;

uint32_t HostExtentSize(uint64_t length)
{
   // Doubles from 64 KiB until 16,384 extents, rounded up, cover the disk: 1 GiB needs exactly
   // 16,384 and stays at 64 KiB, one byte more gives 128 KiB. Stopping at 2^31 keeps the result
   // within 32 bits.
   uint64_t extent = 65536;
   while (extent < (1ull << 31) && (length + extent - 1) / extent > 16384) {
      extent <<= 1;
   }
   return static_cast<uint32_t>(extent);
}

int Ioctl(void*, unsigned long command, void* argument)
{
   if (command != TAV_FILTER_IOCTL || argument == nullptr) {
      errno = EINVAL;
      return -1;
   }
   auto* block = static_cast<uint8_t*>(argument);
   uint32_t op;
   uint64_t address;
   std::memcpy(&op, block, 4);
   std::memcpy(&address, block + 8, 8);
   int32_t status = kStatusUnknownOp;
   if (op == TAV_FILTER_OP_EXTENT_SIZE && address != 0) {
      auto* area = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
      uint64_t length;
      std::memcpy(&length, area, 8);
      uint32_t extent;
      {
         std::lock_guard<std::mutex> g(F().lock);
         ++F().requests;
         status = F().fixedStatus;
         // Zero is a fixed answer too; only a negative value selects the computed size.
         extent = F().fixedExtent >= 0 ? static_cast<uint32_t>(F().fixedExtent) : HostExtentSize(length);
      }
      if (status == 0) {
         std::memcpy(area + 8, &extent, 4);
      }
   }
   std::memcpy(block + 4, &status, 4);
   return 0;
}

} // namespace

extern "C" {

int TavFilter_Load(const char* devicesDir)
{
   const std::string node = std::string(devicesDir) + "/" + TAV_FILTER_NODE;
   std::lock_guard<std::mutex> g(F().lock);
   if (F().loaded.count(node) != 0) {
      return 0;
   }
   std::error_code ec;
   std::filesystem::create_directories(std::filesystem::path(node).parent_path(), ec);
   if (ec) {
      return ec.value();
   }
   if (int rc = Hvk_RegisterControlNode(node.c_str(), Ioctl, nullptr); rc != 0) {
      return rc;
   }
   // Recorded only after registration succeeds, so a failed load can be tried again.
   F().loaded.insert(node);
   return 0;
}

void TavFilter_SetExtentSizeForTest(int64_t extentSize, int32_t status)
{
   std::lock_guard<std::mutex> g(F().lock);
   F().fixedExtent = extentSize;
   F().fixedStatus = status;
}

uint32_t TavFilter_RequestCount(void)
{
   std::lock_guard<std::mutex> g(F().lock);
   return F().requests;
}
}
