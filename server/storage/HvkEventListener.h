// HvkEventListener: receives the kernel event channel "tav" (the mirror
// driver posts its requests and its end-of-copy notice there) on the
// platform poll-loop thread and republishes each message, as an
// HvkEventMessage, on the in-process channel "/tavd/HvkEvent".
// Subscribers run on the poll-loop thread during the publication and must
// only queue work.
//
// Lifecycle: Create registers the "tav" listener once at start-up (key 0);
// a receive failure takes the listener off the poll loop and the thread
// pool registers it again at once (a failed re-registration ends the
// process); CleanupAll stops and releases every listener.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/kernix/Channel.h"
#include "platform/kernix/Object.h"
#include "shared/TavError.h"

namespace TavServer {

// One kernel event; immutable once published.
class HvkEventMessage : public Kernix::ObjectImpl {
public:
   static constexpr uint32_t kDataSize = 512;

   HvkEventMessage(uint32_t type, const uint8_t* data, uint32_t length);
   uint32_t Type() const { return _type; }
   const uint8_t* Data() const { return _data; }
   // As the kernel reported it; only that many bytes of Data carry the
   // message.
   uint32_t Length() const { return _length; }

private:
   uint32_t _type;
   uint8_t _data[kDataSize];
   uint32_t _length;
};

class HvkEventListener : public Kernix::ObjectImpl {
public:
   static constexpr const char* kPublishChannel = "/tavd/HvkEvent";

   // Creates and registers the "tav" listener under key 0. A listener
   // stored there before is stopped and dropped first. On failure nothing
   // is stored.
   static TavError Create();
   // Null when nothing is stored under key (an empty entry is made).
   static Kernix::Ref<HvkEventListener> Get(int32_t key);
   static void CleanupAll();

   virtual std::string GetChannelName() const = 0;

protected:
   ~HvkEventListener() override = default;
};

} // namespace TavServer
