#include "server/storage/HvkEventListener.h"

#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/kernel/Hvk.h"
#include "platform/kernel/Yarb.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "server/storage/HvkEventListenerOptions.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

using Kernix::Service::Log;

constexpr int kPollClass = 1;
constexpr uint32_t kPollFlags = 0x25;
constexpr int kPollTypeDevice = 2;

class HvkEventListenerImpl : public HvkEventListener {
public:
   HvkEventListenerImpl(std::string name, uint32_t numBuffers, uint32_t bufferSize)
      : _name(std::move(name)),
        _numBuffers(numBuffers),
        _bufferSize(bufferSize),
        _publisher(new Kernix::Service::ChannelWriter(kPublishChannel))
   {}
   ~HvkEventListenerImpl() override
   {
      // A listener still on the poll loop would be called after it is gone.
      Stop();
      _publisher->Close();
   }

   std::string GetChannelName() const override { return _name; }

   TavError Start()
   {
      std::lock_guard<std::recursive_mutex> g(_lock);
      return Register();
   }

   void Stop()
   {
      std::lock_guard<std::recursive_mutex> g(_lock);
      if (_fd < 0) {
         return;
      }
      if (Yarb_CallbackRemove(kPollClass, kPollFlags, &RecvHandler, this, kPollTypeDevice) != 0) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_WARNING,
             "Failed to remove poll callback for channel '%1'", _name);
      }
      ::close(_fd);
      _fd = -1;
   }

private:
   TavError Register()
   {
      int32_t sysErr = 0;
      int32_t fd = -1;
      TavError err;
      HVK_ReturnStatus status = Hvk_RegisterChannel(_name.c_str(), 0, _numBuffers, _bufferSize, &fd, &sysErr);
      if (status != kHvkOk) {
         err = TavError::NewHvk(status).Comment("On registering HVK event listener for %1", _name);
      } else {
         _fd = fd;
         int rc = Yarb_Callback(kPollClass, kPollFlags, &RecvHandler, this, kPollTypeDevice, _fd);
         if (rc != 0) {
            err = TavError::NewErrno(rc).Comment("On installing poll callback for %1", _name).Comment("Status: %1", rc);
            ::close(_fd);
            _fd = -1;
         }
      }
      if (err) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_INFO,
             "Failed to install HVK event listener for channel %1.", _name);
      }
      return err;
   }

   static void RecvHandler(void* clientData)
   {
      auto* self = static_cast<HvkEventListenerImpl*>(clientData);
      Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "Receiving message on channel %1", self->_name);
      std::lock_guard<std::recursive_mutex> g(self->_lock);
      if (self->_fd < 0) {
         return;
      }
      uint32_t header[3] = {0, 0, 0};
      uint8_t data[HvkEventMessage::kDataSize] = {};
      uint32_t length = sizeof data;
      int32_t sysErr = 0;
      HVK_ReturnStatus status = Hvk_ReceiveMessage(self->_fd, header, data, &length, &sysErr);
      if (status == kHvkOk) {
         Kernix::Ref<HvkEventMessage> msg(new HvkEventMessage(header[1], data, length));
         self->_publisher->Post(msg);
      } else if (status != kHvkNoMessage) {
         Log(TavLogger::MiscLog(), Kernix::Service::Logger::LEVEL_ERROR, "Failed to receive HVK message for %1: %2",
             self->_name, HVK_ReturnStatusToString(status));
         self->Stop();
         Kernix::Ref<HvkEventListenerImpl> ref(self);
         Kernix::System::GetThreadPool()->Queue([ref]() {
            std::lock_guard<std::recursive_mutex> g2(ref->_lock);
            TavError err = ref->Register();
            if (err) {
               err.Comment("Fatal error, exiting...");
               err.PanicIfErr();
            }
         });
      }
   }

   std::recursive_mutex _lock;
   const std::string _name;
   const uint32_t _numBuffers;
   const uint32_t _bufferSize;
   int32_t _fd = -1;
   Kernix::Ref<Kernix::Service::ChannelWriter> _publisher;
};

std::mutex gTableLock;
std::map<int32_t, Kernix::Ref<HvkEventListener>>& Table()
{
   static auto* t = new std::map<int32_t, Kernix::Ref<HvkEventListener>>();
   return *t;
}

} // namespace

HvkEventMessage::HvkEventMessage(uint32_t type, const uint8_t* data, uint32_t length)
   : _type(type),
     _length(length)
{
   std::memcpy(_data, data, kDataSize);
}

TavError HvkEventListener::Create()
{
   // A listener made before leaves the poll loop first: registering the
   // channel again would make its receive fail, and its re-registration
   // would take the channel back from the new one.
   Kernix::Ref<HvkEventListener> previous;
   {
      std::lock_guard<std::mutex> g(gTableLock);
      auto it = Table().find(0);
      if (it != Table().end()) {
         previous = std::move(it->second);
         Table().erase(it);
      }
   }
   if (auto* impl = dynamic_cast<HvkEventListenerImpl*>(previous.get())) {
      impl->Stop();
   }
   Kernix::Ref<HvkEventListenerImpl> l(new HvkEventListenerImpl("tav", HvkEventListenerOptions::hvkTavEventNumBuffers,
                                                                HvkEventListenerOptions::hvkTavEventBufferSize));
   TavError err = l->Start();
   if (err) {
      return err;
   }
   std::lock_guard<std::mutex> g(gTableLock);
   Table()[0] = l;
   return TavError::NONE;
}

Kernix::Ref<HvkEventListener> HvkEventListener::Get(int32_t key)
{
   std::lock_guard<std::mutex> g(gTableLock);
   return Table()[key];
}

void HvkEventListener::CleanupAll()
{
   std::map<int32_t, Kernix::Ref<HvkEventListener>> old;
   {
      std::lock_guard<std::mutex> g(gTableLock);
      old.swap(Table());
   }
   for (auto& [key, l] : old) {
      if (auto* impl = dynamic_cast<HvkEventListenerImpl*>(l.get())) {
         impl->Stop();
      }
   }
}

} // namespace TavServer
