/*
 * Delivers posted messages to the readers of a named channel, at once on the posting thread or
 * through a work queue for asynchronous readers. A reader adds itself to its channel when built
 * and leaves it in Close. Post collects references to the living readers under the channel's mutex
 * and calls them after releasing it, while each reader's state tracks its running callbacks so
 * that Close can wait for them.
 */
#include "platform/kernix/Channel.h"

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Kernix::Service {

namespace {

class ChannelImpl : public Channel {
public:
   explicit ChannelImpl(std::string name)
      : _name(std::move(name))
   {}
   const std::string& GetName() const override { return _name; }

   void Post(Object* message) override
   {
      Ref<Object> keep(message);
      std::vector<Ref<ChannelReader>> readers;
      {
         std::lock_guard<std::mutex> g(_mutex);
         for (ChannelReader* r : _readers) {
            // A reader being destroyed has a count of 0; skip it.
            if (r->TryIncRef())
               readers.push_back(Ref<ChannelReader>::Adopt(r));
         }
      }
      // The channel's mutex is free here, so a callback may post to this channel or close its
      // reader without deadlock on it.
      for (auto& r : readers)
         r->Deliver(keep);
   }

   size_t GetReaderCount() const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _readers.size();
   }

   void AddReader(ChannelReader* reader) override
   {
      std::lock_guard<std::mutex> g(_mutex);
      _readers.push_back(reader);
   }
   void RemoveReader(ChannelReader* reader) override
   {
      std::lock_guard<std::mutex> g(_mutex);
      _readers.erase(std::remove(_readers.begin(), _readers.end(), reader), _readers.end());
   }

private:
   std::string _name;
   mutable std::mutex _mutex;
   // Bare pointers, since references would keep readers alive; a reader must therefore leave
   // before it is destroyed.
   std::vector<ChannelReader*> _readers;
};

std::mutex gChannelsMutex;
std::map<std::string, Ref<Channel>>& Channels()
{
   static auto* m = new std::map<std::string, Ref<Channel>>();
   return *m;
}

} // namespace

Ref<Channel> GetChannel(const std::string& name)
{
   std::lock_guard<std::mutex> g(gChannelsMutex);
   // Entries are never removed, so a name gives the same channel for the whole process.
   Ref<Channel>& slot = Channels()[name];
   if (!slot)
      slot = new ChannelImpl(name);
   return slot;
}

struct ChannelReader::State {
   Ref<Channel> channel;
   Callback callback;
   int mode;
   Ref<System::WorkQueue> queue;
   std::mutex mutex;
   std::condition_variable idle;
   bool closed = false;
   // Threads inside the callback now (one entry per running call).
   std::vector<std::thread::id> active;
};

ChannelReader::ChannelReader(const std::string& channelName, Callback callback, int mode)
   : _state(new State)
{
   _state->channel = GetChannel(channelName);
   _state->callback = std::move(callback);
   _state->mode = mode;
   if (mode == kAsynchronous) {
      _state->queue = System::GetThreadPool()->CreateWorkQueue("channel:" + channelName, 1);
   }
   // Comes last, because from here another thread's Post can reach Deliver, which reads the mode
   // and the queue.
   _state->channel->AddReader(this);
}

ChannelReader::~ChannelReader()
{
   // Queued asynchronous deliveries hold a reference to the reader, so none
   // is left once it is destroyed.
   Close();
   delete _state;
}

bool ChannelReader::IsClosed() const
{
   std::lock_guard<std::mutex> g(_state->mutex);
   return _state->closed;
}

void ChannelReader::Close()
{
   {
      std::unique_lock<std::mutex> lk(_state->mutex);
      if (!_state->closed) {
         _state->closed = true;
         // RemoveReader takes the channel's mutex, so the two locks are never held together.
         lk.unlock();
         _state->channel->RemoveReader(this);
         lk.lock();
      }
      // A callback on another thread finishes first.
      auto self = std::this_thread::get_id();
      // Calls on this thread are left out, or closing from inside the callback would wait for
      // itself.
      _state->idle.wait(lk, [&] {
         return std::all_of(_state->active.begin(), _state->active.end(), [&](auto id) { return id == self; });
      });
   }
}

void ChannelReader::Deliver(const Ref<Object>& message)
{
   auto run = [](ChannelReader* self, Object* msg) {
      State* s = self->_state;
      {
         std::lock_guard<std::mutex> g(s->mutex);
         if (s->closed)
            return;
         // Added under the lock that checked closed, so a Close on another thread either stops
         // this call or waits for it.
         s->active.push_back(std::this_thread::get_id());
      }
      try {
         s->callback(msg);
      } catch (const std::exception& e) {
         Log(Logger::sDefaultLogger, Logger::LEVEL_PANIC, "Uncaught exception in a reader of channel %1: %2",
             s->channel->GetName(), e.what());
      }
      std::lock_guard<std::mutex> g(s->mutex);
      // Removes one entry only: a synchronous callback that posts to its own channel has its
      // thread listed twice.
      s->active.erase(std::find(s->active.begin(), s->active.end(), std::this_thread::get_id()));
      s->idle.notify_all();
   };
   if (_state->mode == kAsynchronous) {
      Ref<ChannelReader> self(this);
      _state->queue->Queue([self, message, run] { run(self.get(), message.get()); });
   } else {
      run(this, message.get());
   }
}

} // namespace Kernix::Service
