/*
 * Keeps named message channels in process memory, each with a bounded queue and a socket pair that
 * signals waiting messages. Registering enters one shared state in two maps: posts find it by
 * name, receives by the read descriptor. A post sends one byte and queues one message, and a
 * receive takes one of both, which keeps the descriptor's readiness in step with the queue. A
 * single lock covers the maps, the queues and the byte traffic.
 */
#include "platform/kernel/Hvk.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// A fixed-size slot, copied whole into and out of the queue; length stays within data because the
// post refuses anything longer.
struct Message {
   uint32_t type;
   uint32_t length;
   uint8_t data[kHvkMaxMessageData];
};

// One registered channel: messages wait in the queue; the socket pair holds
// one byte per waiting message so that the read end polls readable.
struct ChannelState {
   std::string name;
   uint32_t capacity = 0;
   int readFd = -1;
   int writeFd = -1;
   std::deque<Message> queue;
};

std::mutex gLock;
std::map<std::string, std::shared_ptr<ChannelState>>& ByName()
{
   static auto* m = new std::map<std::string, std::shared_ptr<ChannelState>>();
   return *m;
}
std::map<int, std::shared_ptr<ChannelState>>& ByFd()
{
   static auto* m = new std::map<int, std::shared_ptr<ChannelState>>();
   return *m;
}

} // namespace

extern "C" {

HVK_ReturnStatus Hvk_RegisterChannel(const char* name, uint32_t, uint32_t numBuffers, uint32_t, int32_t* fd,
                                     int32_t* errnoOut)
{
   *errnoOut = 0;
   if (name == nullptr || *name == '\0' || numBuffers == 0) {
      return kHvkBadParam;
   }
   // A socket pair rather than a pipe: a post after the listener closed its
   // end fails instead of raising SIGPIPE in the poster.
   int p[2];
   // Non-blocking, because both ends are used with gLock held and a blocked call would stall the
   // other channels.
   if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, p) != 0) {
      *errnoOut = -errno;
      return kHvkNoResources;
   }
   auto ch = std::make_shared<ChannelState>();
   ch->name = name;
   ch->capacity = numBuffers;
   ch->readFd = p[0];
   ch->writeFd = p[1];
   std::lock_guard<std::mutex> g(gLock);
   // Closing the old write end makes the old descriptor poll readable at end of file; its read end
   // stays open because the caller owns it. The erase must precede the insert below: if the caller
   // had closed the old descriptor, the new pair may carry the same number, and a later erase
   // would remove the new channel.
   auto old = ByName().find(name);
   if (old != ByName().end()) {
      ::close(old->second->writeFd);
      ByFd().erase(old->second->readFd);
   }
   ByName()[name] = ch;
   ByFd()[p[0]] = ch;
   *fd = p[0];
   return kHvkOk;
}

HVK_ReturnStatus Hvk_ReceiveMessage(int32_t fd, uint32_t header[3], uint8_t* data, uint32_t* dataLength,
                                    int32_t* errnoOut)
{
   *errnoOut = 0;
   std::lock_guard<std::mutex> g(gLock);
   auto it = ByFd().find(fd);
   if (it == ByFd().end()) {
      *errnoOut = -EBADF;
      return kHvkBadParam;
   }
   ChannelState& ch = *it->second;
   if (ch.queue.empty()) {
      return kHvkNoMessage;
   }
   // Takes the one byte that belongs to the message removed below, so the descriptor stops polling
   // readable when the last message goes.
   char byte;
   (void)::recv(ch.readFd, &byte, 1, 0);
   Message m = ch.queue.front();
   ch.queue.pop_front();
   header[0] = 0;
   header[1] = m.type;
   header[2] = 0;
   const uint32_t maxData = kHvkMaxMessageData;
   // With room for 100 bytes and a message of 300, 100 are copied and 300 is reported; the other
   // 200 are lost, as the message has left the queue.
   const uint32_t room = *dataLength < maxData ? *dataLength : maxData;
   std::memcpy(data, m.data, m.length < room ? m.length : room);
   *dataLength = m.length;
   return kHvkOk;
}

HVK_ReturnStatus Hvk_PostMessage(const char* channel, uint32_t type, const void* data, uint32_t length)
{
   if (length > kHvkMaxMessageData) {
      return kHvkBadParam;
   }
   std::lock_guard<std::mutex> g(gLock);
   // A null name is looked up as the empty one, which registration refuses, so it ends as not
   // found.
   auto it = ByName().find(channel ? channel : "");
   if (it == ByName().end()) {
      return kHvkNotFound;
   }
   ChannelState& ch = *it->second;
   if (ch.queue.size() >= ch.capacity) {
      return kHvkNoResources;
   }
   Message m = {};
   m.type = type;
   m.length = length;
   // An empty message may come with null data, which memcpy must not be given.
   if (length != 0) {
      std::memcpy(m.data, data, length);
   }
   const char byte = 1;
   // The byte goes first and the message is queued only if it was sent; otherwise a message could
   // wait without a wake-up. MSG_NOSIGNAL turns a closed listener into an error return.
   if (::send(ch.writeFd, &byte, 1, MSG_NOSIGNAL) != 1) {
      return kHvkNoResources;
   }
   ch.queue.push_back(m);
   return kHvkOk;
}

} // extern "C"
