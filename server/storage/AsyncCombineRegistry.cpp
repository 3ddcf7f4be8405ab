#include "server/storage/AsyncCombineRegistry.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kernix/Logger.h"
#include "server/storage/AsyncCombineImpl.h"
#include "server/storage/HvkEventListener.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

std::atomic<AsyncCombineRegistry*> gRegistry{nullptr};
std::atomic<int> gControlFd{-1};
std::mutex gOpenLock;

} // namespace

AsyncCombineRegistry::AsyncCombineRegistry()
   : _subscription(new Kernix::Service::ChannelReader(HvkEventListener::kPublishChannel,
                                                      [this](Kernix::Object* m) { OnChannelMessage(m); }))
{}

AsyncCombineRegistry::~AsyncCombineRegistry() { _subscription->Close(); }

TavError AsyncCombineRegistry::OpenControlNode()
{
   if (gRegistry.load() == nullptr) {
      Kernix::Ref<AsyncCombineRegistry> made(new AsyncCombineRegistry());
      AsyncCombineRegistry* expected = nullptr;
      if (gRegistry.compare_exchange_strong(expected, made.get())) {
         made->IncRef(); // lives for the process
      }
   }
   std::lock_guard<std::mutex> g(gOpenLock);
   if (gControlFd.load() >= 0) {
      return TavError::NONE;
   }
   const std::string path = TavShared::HostLayout::DevicesDir() + "/qmr/control";
   int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      return TavError::NewErrno(errno).Comment("On opening qmr mirror driver control node");
   }
   gControlFd.store(fd);
   return TavError::NONE;
}

AsyncCombineRegistry* AsyncCombineRegistry::Get() { return gRegistry.load(); }

int AsyncCombineRegistry::ControlNodeFd() { return gControlFd.load(); }

void AsyncCombineRegistry::Register(const Kernix::Ref<AsyncCombineImpl>& combine)
{
   std::lock_guard<std::mutex> g(_lock);
   _running[combine.get()] = combine;
}

void AsyncCombineRegistry::Unregister(AsyncCombineImpl* combine)
{
   Kernix::Ref<AsyncCombineImpl> last;
   {
      std::lock_guard<std::mutex> g(_lock);
      auto it = _running.find(combine);
      if (it == _running.end()) {
         return;
      }
      last = std::move(it->second);
      _running.erase(it);
   }
   // The combine may be destroyed here, outside the lock.
}

Kernix::Ref<AsyncCombineImpl> AsyncCombineRegistry::Find(uint64_t cookie)
{
   std::lock_guard<std::mutex> g(_lock);
   for (auto& [addr, ref] : _running) {
      if (reinterpret_cast<uintptr_t>(addr) == cookie) {
         return ref;
      }
   }
   return nullptr;
}

size_t AsyncCombineRegistry::RunningCount()
{
   std::lock_guard<std::mutex> g(_lock);
   return _running.size();
}

void AsyncCombineRegistry::OnChannelMessage(Kernix::Object* message)
{
   auto* msg = dynamic_cast<HvkEventMessage*>(message);
   if (msg == nullptr) {
      return;
   }
   uint64_t cookie = 0;
   if (msg->Length() >= sizeof cookie) {
      std::memcpy(&cookie, msg->Data(), sizeof cookie);
   }
   Kernix::Ref<AsyncCombineImpl> combine = msg->Length() >= sizeof cookie ? Find(cookie) : nullptr;
   if (!combine) {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(cookie));
      Kernix::Service::Log(TavLogger::ConsolidateLog(), Kernix::Service::Logger::LEVEL_WARNING,
                           "Ignoring HVK event %1 (length %2, cookie %3): no running combine has that cookie",
                           msg->Type(), msg->Length(), std::string(hex));
      return;
   }
   combine->OnHvkEvent(msg->Type());
}

} // namespace TavServer
