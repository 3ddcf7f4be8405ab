#include "platform/kernel/QmrDriver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/kernel/Hvk.h"
#include "platform/kernel/HvkDevice.h"
#include "platform/trus/TrusDevice.h"

namespace {

constexpr uint64_t kSector = 512;

struct Device {
   std::string name;
   std::string channel;
   uint64_t cookie = 0;
   uint64_t total = 0; // bytes
   uint32_t position = 0;
   uint32_t timeoutMs = 0;

   std::mutex m;
   std::condition_variable cv;
   const QmrMirrorDisk* mirror = nullptr;
   bool removed = false;
   bool started = false;
   bool running = false;
   bool stopRequested = false;
   bool copyBusy = false;
   // The bitmap the copy thread waits for.
   bool waiting = false;
   uint64_t nextByte = 0;
   bool haveBitmap = false;
   uint32_t chunkBytes = 0;
   uint32_t numBits = 0;
   std::vector<uint8_t> bits;
   // Progress.
   uint64_t copied = 0;
   uint8_t exitFlag = 0;
   uint32_t status = 0;

   bool Gone() const { return removed || mirror == nullptr || stopRequested; }
   void WaitIdleLocked(std::unique_lock<std::mutex>& l)
   {
      cv.wait(l, [this] { return !copyBusy; });
   }
};

struct Driver {
   std::mutex lock;
   std::map<std::string, std::shared_ptr<Device>> devices;
   std::set<std::string> loaded;
};

Driver& Drv()
{
   static auto* d = new Driver();
   return *d;
}

std::shared_ptr<Device> Find(const std::string& name)
{
   std::lock_guard<std::mutex> g(Drv().lock);
   auto it = Drv().devices.find(name);
   return it == Drv().devices.end() ? nullptr : it->second;
}

void PostEvent(Device& d, uint32_t type)
{
   uint8_t data[8];
   std::memcpy(data, &d.cookie, sizeof data);
   (void)Hvk_PostMessage(d.channel.c_str(), type, data, sizeof data);
}

bool TestBit(const std::vector<uint8_t>& bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Copies the set chunks of the bitmap now held by the device. Runs without
// the device's lock; copyBusy keeps the disk attached meanwhile.
uint32_t CopyRegion(Device& d, const QmrMirrorDisk* mirror, uint64_t regionByte, uint32_t chunkBytes, uint32_t numBits,
                    const std::vector<uint8_t>& bits)
{
   const uint64_t chunkSectors = chunkBytes / kSector;
   const uint64_t totalSectors = d.total / kSector;
   uint64_t i = 0;
   while (i < numBits) {
      if (!TestBit(bits, i)) {
         ++i;
         continue;
      }
      uint64_t run = 1;
      while (i + run < numBits && TestBit(bits, i + run)) {
         ++run;
      }
      const uint64_t s = regionByte / kSector + i * chunkSectors;
      if (s >= totalSectors) {
         break;
      }
      const uint64_t n = std::min(run * chunkSectors, totalSectors - s);
      if (mirror->copy(mirror->ctx, d.position, s, n) != 0) {
         return 1;
      }
      {
         std::lock_guard<std::mutex> g(d.m);
         if (d.stopRequested || d.removed) {
            return 0;
         }
      }
      i += run;
   }
   return 0;
}

constexpr HVK_ReturnStatus kHvkTimeout = 0x0bad0008;
constexpr HVK_ReturnStatus kHvkIoError = 0x0bad0009;
constexpr HVK_ReturnStatus kHvkBusy = 0x0bad0006;

void CopyThread(std::shared_ptr<Device> dp)
{
   Device& d = *dp;
   std::unique_lock<std::mutex> l(d.m);
   uint32_t status = 0;
   while (d.nextByte < d.total) {
      if (d.Gone()) {
         break;
      }
      d.waiting = true;
      d.haveBitmap = false;
      l.unlock();
      PostEvent(d, QMR_EVENT_BITMAP_REQUEST);
      l.lock();
      const bool got =
         d.cv.wait_for(l, std::chrono::milliseconds(d.timeoutMs), [&] { return d.haveBitmap || d.Gone(); });
      d.waiting = false;
      if (d.Gone()) {
         break;
      }
      if (!got) {
         status = static_cast<uint32_t>(kHvkTimeout);
         break;
      }
      const QmrMirrorDisk* mirror = d.mirror;
      const uint64_t regionByte = d.nextByte;
      const uint32_t chunkBytes = d.chunkBytes;
      const uint32_t numBits = d.numBits;
      std::vector<uint8_t> bits;
      bits.swap(d.bits);
      d.copyBusy = true;
      l.unlock();
      const uint32_t rc = CopyRegion(d, mirror, regionByte, chunkBytes, numBits, bits);
      l.lock();
      d.copyBusy = false;
      d.cv.notify_all();
      if (rc != 0) {
         status = static_cast<uint32_t>(kHvkIoError);
         break;
      }
      if (d.stopRequested || d.removed) {
         break;
      }
      const uint64_t covered = std::min<uint64_t>(uint64_t(numBits) * chunkBytes, d.total - regionByte);
      d.nextByte += covered;
      d.copied = d.nextByte;
   }
   if (status == 0 && d.nextByte < d.total && d.mirror == nullptr && !d.stopRequested && !d.removed) {
      status = static_cast<uint32_t>(kHvkNotFound);
   }
   d.status = status;
   d.exitFlag = d.nextByte < d.total ? 1 : 0;
   d.running = false;
   const bool post = !d.removed;
   d.cv.notify_all();
   l.unlock();
   if (post) {
      PostEvent(d, QMR_EVENT_COPY_ENDED);
   }
}

TrusLibError Bad() { return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_BAD_PARAMETER, 0); }

TrusLibError DeviceFunction(Device& d, QmrFunctionRecord* rec)
{
   void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(rec->data));
   std::unique_lock<std::mutex> l(d.m);
   if (d.removed) {
      return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_NOT_FOUND, 0);
   }
   switch (rec->function) {
      case QMR_FN_ATTACH_MIRROR: {
         if (data == nullptr || rec->dataLength < sizeof(void*) || d.mirror != nullptr) {
            return Bad();
         }
         const QmrMirrorDisk* disk = nullptr;
         std::memcpy(&disk, data, sizeof disk);
         if (disk == nullptr || disk->copy == nullptr) {
            return Bad();
         }
         d.mirror = disk;
         return TRUSLIB_SUCCESS;
      }
      case QMR_FN_DETACH_MIRROR:
         if (d.mirror == nullptr) {
            return Bad();
         }
         d.WaitIdleLocked(l);
         d.mirror = nullptr;
         d.cv.notify_all();
         return TRUSLIB_SUCCESS;
      case QMR_FN_START_COPY: {
         if (d.mirror == nullptr || d.started) {
            return Bad();
         }
         d.started = true;
         d.running = true;
         std::shared_ptr<Device> ref = Find(d.name);
         if (!ref) {
            return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_NOT_FOUND, 0);
         }
         try {
            std::thread(CopyThread, ref).detach();
         } catch (const std::system_error& e) {
            // No thread to copy on: the start is refused, as the kernel
            // refuses a request it has no worker for.
            d.started = false;
            d.running = false;
            d.cv.notify_all();
            return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_ERRNO, e.code().value());
         }
         return TRUSLIB_SUCCESS;
      }
      case QMR_FN_STOP_COPY:
         if (d.running) {
            d.stopRequested = true;
            d.cv.notify_all();
         }
         return TRUSLIB_SUCCESS;
      case QMR_FN_PROGRESS: {
         if (data == nullptr || rec->dataLength < QMR_PROGRESS_SIZE) {
            return Bad();
         }
         auto* out = static_cast<uint8_t*>(data);
         std::memcpy(out + QMR_PROGRESS_TOTAL, &d.total, 8);
         std::memcpy(out + QMR_PROGRESS_COPIED, &d.copied, 8);
         out[QMR_PROGRESS_EXIT] = d.exitFlag;
         std::memcpy(out + QMR_PROGRESS_STATUS, &d.status, 4);
         return TRUSLIB_SUCCESS;
      }
      case QMR_FN_REGION_BITMAP: {
         if (data == nullptr || rec->dataLength < sizeof(QmrRegionBitmapData)) {
            return Bad();
         }
         QmrRegionBitmapData b;
         std::memcpy(&b, data, sizeof b);
         if (!d.waiting || d.haveBitmap || b.chunkBytes == 0 || b.chunkBytes % kSector != 0 || b.numBits == 0 ||
             b.bits == 0 || b.regionStart * b.chunkBytes != d.nextByte) {
            return Bad();
         }
         const auto* src = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b.bits));
         d.bits.assign(src, src + (uint64_t(b.numBits) + 7) / 8);
         d.chunkBytes = b.chunkBytes;
         d.numBits = b.numBits;
         d.haveBitmap = true;
         d.cv.notify_all();
         return TRUSLIB_SUCCESS;
      }
      default: return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_NOT_SUPPORTED, 0);
   }
}

// The device nodes, as the object library opens them.
struct OpenNode {
   std::shared_ptr<Device> device;
};

TrusLibError NodeOpen(void*, const char* path, void** node)
{
   const char* slash = std::strrchr(path, '/');
   std::shared_ptr<Device> d = Find(slash != nullptr ? slash + 1 : path);
   if (!d) {
      return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_NOT_FOUND, 0);
   }
   *node = new OpenNode{d};
   return TRUSLIB_SUCCESS;
}

TrusLibError NodeIoctl(void*, void* node, TrusLibIoctlArgs* args)
{
   if (args == nullptr || args->command != QMR_CONTROL_COMMAND || args->function == nullptr) {
      return TRUSLIB_MAKE_ERROR(TRUSLIB_ERR_NOT_SUPPORTED, 0);
   }
   return DeviceFunction(*static_cast<OpenNode*>(node)->device, static_cast<QmrFunctionRecord*>(args->function));
}

void NodeClose(void*, void* node) { delete static_cast<OpenNode*>(node); }

const TrusLibDeviceOps kNodeOps = {NodeOpen, NodeIoctl, NodeClose};

int ControlIoctl(void*, unsigned long command, void* argument)
{
   if (command != QMR_CONTROL_COMMAND) {
      errno = ENOTTY;
      return -1;
   }
   auto* rec = static_cast<QmrFunctionRecord*>(argument);
   if (rec == nullptr || rec->function != QMR_FN_REMOVE_NODE || rec->dataLength < sizeof(QmrRemoveNodeData) ||
       rec->data == 0) {
      errno = EINVAL;
      return -1;
   }
   auto* data = reinterpret_cast<QmrRemoveNodeData*>(static_cast<uintptr_t>(rec->data));
   const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(data->name));
   if (name == nullptr || data->nameLength == 0) {
      errno = EINVAL;
      return -1;
   }
   const std::string key(name, strnlen(name, data->nameLength));
   std::shared_ptr<Device> d;
   {
      std::lock_guard<std::mutex> g(Drv().lock);
      auto it = Drv().devices.find(key);
      if (it != Drv().devices.end()) {
         d = it->second;
         Drv().devices.erase(it);
      }
   }
   if (!d) {
      data->status = static_cast<uint32_t>(kHvkNotFound);
      return 0;
   }
   std::unique_lock<std::mutex> l(d->m);
   d->removed = true;
   d->cv.notify_all();
   d->WaitIdleLocked(l);
   data->status = 0;
   return 0;
}

template <class T>
T ReadAt(const uint8_t* p, size_t offset)
{
   T v;
   std::memcpy(&v, p + offset, sizeof v);
   return v;
}

HVK_ReturnStatus MakeDevice(void*, const void* request, uint32_t length, int32_t* errnoOut)
{
   *errnoOut = 0;
   if (request == nullptr || length < QMR_DEVICE_REQUEST_SIZE) {
      return kHvkBadParam;
   }
   const auto* r = static_cast<const uint8_t*>(request);
   const size_t nameLen = strnlen(reinterpret_cast<const char*>(r + QMR_REQ_NODE_NAME), QMR_NODE_NAME_MAX);
   const size_t chanLen = strnlen(reinterpret_cast<const char*>(r + QMR_REQ_CHANNEL), QMR_CHANNEL_NAME_MAX);
   if (nameLen == 0 || nameLen == QMR_NODE_NAME_MAX || chanLen == 0 || chanLen == QMR_CHANNEL_NAME_MAX) {
      return kHvkBadParam;
   }
   auto d = std::make_shared<Device>();
   d->name.assign(reinterpret_cast<const char*>(r + QMR_REQ_NODE_NAME), nameLen);
   d->channel.assign(reinterpret_cast<const char*>(r + QMR_REQ_CHANNEL), chanLen);
   if (d->name == "control" || d->name.find('/') != std::string::npos) {
      return kHvkBadParam;
   }
   d->cookie = ReadAt<uint64_t>(r, QMR_REQ_COOKIE);
   d->total = ReadAt<uint64_t>(r, QMR_REQ_CAPACITY_BYTES);
   d->position = ReadAt<uint32_t>(r, QMR_REQ_LINK_POSITION);
   d->timeoutMs = ReadAt<uint32_t>(r, QMR_REQ_BITMAP_TIMEOUT_MS);
   std::lock_guard<std::mutex> g(Drv().lock);
   if (!Drv().devices.emplace(d->name, d).second) {
      return kHvkBusy;
   }
   return kHvkOk;
}

} // namespace

extern "C" {

int QmrDriver_Load(const char* devicesDir)
{
   const std::string qmr = std::string(devicesDir) + "/qmr";
   std::lock_guard<std::mutex> g(Drv().lock);
   if (Drv().loaded.count(qmr) != 0) {
      return 0;
   }
   if (::mkdir(qmr.c_str(), 0755) != 0 && errno != EEXIST) {
      return errno;
   }
   if (int rc = Hvk_RegisterControlNode((qmr + "/control").c_str(), ControlIoctl, nullptr); rc != 0) {
      return rc;
   }
   Hvk_RegisterDeviceClass(QMR_DEVICE_CLASS, MakeDevice, nullptr);
   (void)TrusLib_RegisterDevice((qmr + "/").c_str(), &kNodeOps, nullptr);
   Drv().loaded.insert(qmr);
   return 0;
}

int QmrDriver_NodeExists(const char* nodeName) { return Find(nodeName) ? 1 : 0; }

uint32_t QmrDriver_NodeCookies(uint64_t* cookies, uint32_t max)
{
   std::lock_guard<std::mutex> g(Drv().lock);
   uint32_t n = 0;
   for (auto it = Drv().devices.begin(); it != Drv().devices.end() && n < max; ++it) {
      cookies[n++] = it->second->cookie;
   }
   return n;
}

uint32_t QmrDriver_NodeCount(void)
{
   std::lock_guard<std::mutex> g(Drv().lock);
   return static_cast<uint32_t>(Drv().devices.size());
}

} // extern "C"
