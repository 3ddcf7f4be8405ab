/*
 * Carries responses from Queue to the writer in batches. Queue appends to _pending and either
 * starts a sender or arms the timer; Send moves all of _pending to _inFlight and issues one write;
 * OnWritten frees those entries and decides whether to send again, wait or go idle. _writing marks
 * the one sender that may exist, from its scheduling until OnWritten or Send gives it up. _lock
 * guards this state and is released before callbacks run.
 */
#include "server/wire/ResponseQueue.h"

#include <iterator>

#include <boost/asio/post.hpp>

#include "server/core/TavWorkQueue.h"

namespace TavServer {

// A maxResponses of 0 becomes 1: with 0, the size check in OnWritten would hold even for an empty
// queue and schedule a sender with nothing to send.
ResponseQueue::ResponseQueue(boost::asio::io_context& io, Writer writer, WriteFailed failed, unsigned maxResponses,
                             unsigned flushMs, bool netQueue, size_t poolChunk, size_t poolLimit)
   : _io(io),
     _writer(std::move(writer)),
     _failed(std::move(failed)),
     _maxResponses(maxResponses == 0 ? 1 : maxResponses),
     _flushMs(flushMs),
     _netQueue(netQueue),
     _timer(io),
     _entries(poolChunk, poolLimit)
{}

ResponseQueue::~ResponseQueue()
{
   for (auto& e : _pending) {
      if (e->sendDone) {
         e->sendDone();
      }
   }
}

void ResponseQueue::SetWriteFailed(WriteFailed failed)
{
   std::lock_guard<std::mutex> g(_lock);
   _failed = std::move(failed);
}

std::unique_ptr<ResponseEntry> ResponseQueue::Take() { return _entries.Take(); }

void ResponseQueue::Free(std::unique_ptr<ResponseEntry> entry)
{
   // A moved-from std::function has an unspecified value, so the member is cleared explicitly
   // before the entry can be pooled. The completion runs before the entry is given back.
   auto done = std::move(entry->sendDone);
   entry->sendDone = nullptr;
   if (done) {
      done();
   }
   entry->header = {};
   entry->data = nullptr;
   entry->dataLength = 0;
   // Owned bodies are the rare large replies (digests, allocation maps): a
   // pooled entry does not keep their memory for the next response.
   std::vector<uint8_t>().swap(entry->body);
   entry->answersUpdate = false;
   _entries.Give(std::move(entry));
}

void ResponseQueue::Queue(std::unique_ptr<ResponseEntry> entry)
{
   std::unique_lock<std::mutex> lock(_lock);
   if (_stopping) {
      lock.unlock();
      Free(std::move(entry));
      return;
   }
   const bool update = entry->answersUpdate;
   _pending.push_back(std::move(entry));
   // Counts reasons not to wait; Send resets it to 0 when it takes the batch.
   if (!update) {
      ++_flushNow;
   }
   // The sender already under way takes this entry in Send, or OnWritten finds it in _pending.
   if (_writing) {
      return;
   }
   if (_flushNow == 0) {
      // With _maxResponses 4, the first update arms the timer, the second and third just wait, and
      // the fourth starts the send.
      if (_pending.size() >= _maxResponses) {
         StartSendLocked(lock);
      } else if (_pending.size() == 1) {
         ArmTimerLocked();
      }
      return;
   }
   StartSendLocked(lock);
}

void ResponseQueue::ArmTimerLocked()
{
   _timerArmed = true;
   const uint64_t generation = ++_timerGeneration;
   _timer.expires_after(std::chrono::milliseconds(_flushMs));
   // A weak reference, so a waiting timer does not keep an abandoned queue alive.
   std::weak_ptr<ResponseQueue> weak = weak_from_this();
   _timer.async_wait([weak, generation](const boost::system::error_code&) {
      if (auto self = weak.lock()) {
         self->OnTimer(generation);
      }
   });
}

void ResponseQueue::OnTimer(uint64_t generation)
{
   std::unique_lock<std::mutex> lock(_lock);
   if (_stopping || !_timerArmed || generation != _timerGeneration) {
      return;
   }
   _timerArmed = false;
   if (_pending.empty()) {
      return;
   }
   ++_flushNow;
   if (!_writing) {
      StartSendLocked(lock);
   }
}

void ResponseQueue::StartSendLocked(std::unique_lock<std::mutex>&)
{
   if (_timerArmed) {
      _timerArmed = false;
      // Cancelling cannot recall a handler that is already due to run; the new generation makes
      // OnTimer ignore it.
      ++_timerGeneration;
      _timer.cancel();
   }
   _writing = true;
   QueueSender();
}

void ResponseQueue::QueueSender()
{
   // Gathered writes of every connection leave from the network completion
   // queue; a process without its work queues uses the queue's own IO pool.
   auto run = [self = shared_from_this()] { self->Send(); };
   if (_netQueue && TavWorkQueue::GetPlatformQueue(TavWorkQueue::NetCompletionWorkQueue) != nullptr) {
      TavWorkQueue::Queue(TavWorkQueue::NetCompletionWorkQueue, false, std::move(run));
   } else {
      boost::asio::post(_io, std::move(run));
   }
}

void ResponseQueue::Send()
{
   std::vector<boost::asio::const_buffer> buffers;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping || _pending.empty()) {
         _writing = false;
         return;
      }
      _inFlight.insert(_inFlight.end(), std::make_move_iterator(_pending.begin()),
                       std::make_move_iterator(_pending.end()));
      _pending.clear();
      _flushNow = 0;
      buffers.reserve(_inFlight.size() * 2);
      for (auto& e : _inFlight) {
         // Buffers only point at the entries' memory, so the entries stay in _inFlight until
         // OnWritten. Three responses, one without a body, give five buffers.
         buffers.emplace_back(&e->header, sizeof(e->header));
         if (e->dataLength != 0) {
            buffers.emplace_back(e->data, e->dataLength);
         }
      }
      ++_writes;
   }
   _writer(buffers, [self = shared_from_this()](TavError err) { self->OnWritten(std::move(err)); });
}

void ResponseQueue::OnWritten(TavError err)
{
   std::vector<std::unique_ptr<ResponseEntry>> done;
   {
      std::lock_guard<std::mutex> g(_lock);
      done.swap(_inFlight);
      if (err.IsSuccess()) {
         for (auto& e : done) {
            _bytesWritten += sizeof(e->header) + e->dataLength;
         }
      }
   }
   const size_t count = done.size();
   for (auto& e : done) {
      Free(std::move(e));
   }
   if (err) {
      err.Comment("Batch write of %1 responses", count);
      WriteFailed failed;
      {
         std::lock_guard<std::mutex> g(_lock);
         _writing = false;
         // Copied under the lock because SetWriteFailed may replace it, and called without the
         // lock so that it may call Stop.
         failed = _failed;
      }
      if (failed) {
         failed(err);
      }
      return;
   }
   std::unique_lock<std::mutex> lock(_lock);
   if (_stopping) {
      _writing = false;
      return;
   }
   // _writing stays true here, handing the sender role straight to the next Send.
   if (_flushNow != 0 || _pending.size() >= _maxResponses) {
      QueueSender();
      return;
   }
   _writing = false;
   // Updates queued during the write armed no timer, since Queue returned early; their wait starts
   // here.
   if (!_pending.empty() && !_timerArmed) {
      ArmTimerLocked();
   }
}

void ResponseQueue::Stop()
{
   std::vector<std::unique_ptr<ResponseEntry>> pending;
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping) {
         return;
      }
      // Set under the same lock as the swap, so no later Queue call can add an entry that nobody
      // frees.
      _stopping = true;
      if (_timerArmed) {
         _timerArmed = false;
         ++_timerGeneration;
         _timer.cancel();
      }
      pending.swap(_pending);
   }
   for (auto& e : pending) {
      Free(std::move(e));
   }
}

uint64_t ResponseQueue::WritesIssued() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _writes;
}

uint64_t ResponseQueue::BytesWritten() const
{
   std::lock_guard<std::mutex> g(_lock);
   return _bytesWritten;
}

} // namespace TavServer
