// In-process publish/subscribe channels, found by name.
//
// Contract the system relies on:
//  - GetChannel(name) gives the same channel for a name for the life of the
//    process (created on first use; usable before the application exists).
//  - Post hands the message to every reader open at that moment. A
//    synchronous reader is called on the posting thread, before Post
//    returns, in the order the readers were opened. An asynchronous reader
//    is called on a pool thread, one message at a time, in posting order.
//    The message is kept alive (referenced) until every reader has seen it.
//  - Readers tell messages apart by their class (dynamic_cast).
//  - After ChannelReader::Close returns no new callback starts, and a
//    callback running on another thread has finished (Close from inside the
//    reader's own callback does not wait for itself). Destroying a reader
//    closes it; an asynchronous reader is referenced by its queued
//    deliveries, so close it rather than rely on dropping the last reference.
//  - All operations are safe on any thread. A callback may post to any
//    channel, including its own (a synchronous reader then sees the nested
//    message before Post returns).
#pragma once

#include "platform/kernix/Object.h"

#include <functional>
#include <string>

namespace Kernix::Service {

class ChannelReader;

class Channel : public ObjectImpl {
public:
   virtual const std::string& GetName() const = 0;
   virtual void Post(Object* message) = 0;
   void Post(const Ref<Object>& message) { Post(message.get()); }
   virtual size_t GetReaderCount() const = 0;

   // Internal: used by ChannelReader.
   virtual void AddReader(ChannelReader* reader) = 0;
   virtual void RemoveReader(ChannelReader* reader) = 0;
};

Ref<Channel> GetChannel(const std::string& name);

class ChannelReader : public ObjectImpl {
public:
   using Callback = std::function<void(Object* message)>;
   enum Mode : int { kSynchronous = 0, kAsynchronous = 1 };

   // Opens a reader on the channel named channelName.
   ChannelReader(const std::string& channelName, Callback callback, int mode = kSynchronous);
   ~ChannelReader() override;
   ChannelReader(const ChannelReader&) = delete;
   ChannelReader& operator=(const ChannelReader&) = delete;

   void Close();
   bool IsClosed() const;

   // Internal: called by the channel for each posted message.
   void Deliver(const Ref<Object>& message);

private:
   struct State;
   State* _state;
};

// A posting handle on a channel (for callers that open, post and close).
class ChannelWriter : public ObjectImpl {
public:
   explicit ChannelWriter(const std::string& channelName)
      : _channel(GetChannel(channelName))
   {}
   void Post(Object* message)
   {
      if (_channel)
         _channel->Post(message);
   }
   void Post(const Ref<Object>& message) { Post(message.get()); }
   void Close() { _channel.Reset(); }

private:
   Ref<Channel> _channel;
};

} // namespace Kernix::Service
