/*
 * Runs one detached thread that polls registered descriptors and calls their callbacks. Add and
 * Remove change the shared entry list under the mutex and write to a pipe, which ends the current
 * poll so the thread takes a new snapshot. Each callback runs without the mutex, while _running
 * names it so that Remove can wait for its end.
 */
#include "platform/kernel/Yarb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Entry {
   Yarb_Fn fn;
   void* clientData;
   int fd;
   uint64_t id;
};

class Loop {
public:
   Loop()
   {
      if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
         _wake[0] = _wake[1] = -1;
      }
      std::thread([this] { Run(); }).detach();
   }

   int Add(Yarb_Fn fn, void* cd, int fd)
   {
      std::lock_guard<std::mutex> g(_lock);
      for (const auto& e : _entries) {
         if (e.fn == fn && e.clientData == cd && e.fd == fd) {
            return EEXIST;
         }
      }
      // The fresh id tells this registration from an earlier one with the same function, data and
      // descriptor that a snapshot may still hold.
      _entries.push_back({fn, cd, fd, ++_nextId});
      Wake();
      return 0;
   }

   int Remove(Yarb_Fn fn, void* cd)
   {
      std::unique_lock<std::mutex> l(_lock);
      bool found = false;
      for (auto it = _entries.begin(); it != _entries.end();) {
         if (it->fn == fn && it->clientData == cd) {
            it = _entries.erase(it);
            found = true;
         } else {
            ++it;
         }
      }
      if (!found) {
         return ENOENT;
      }
      Wake();
      // Wait for a callback of this entry to end, unless we are inside it.
      if (std::this_thread::get_id() != _loopThread) {
         // The descriptor is left out here as in the erase above: every registration of this
         // function and data is gone, whichever one is running.
         _done.wait(l, [&] { return !(_running.fn == fn && _running.clientData == cd); });
      }
      return 0;
   }

private:
   void Wake()
   {
      const char b = 1;
      (void)::write(_wake[1], &b, 1);
   }

   void Run()
   {
      {
         std::lock_guard<std::mutex> g(_lock);
         _loopThread = std::this_thread::get_id();
      }
      for (;;) {
         std::vector<Entry> snapshot;
         {
            std::lock_guard<std::mutex> g(_lock);
            snapshot = _entries;
         }
         std::vector<pollfd> fds;
         fds.push_back({_wake[0], POLLIN, 0});
         for (const auto& e : snapshot) {
            fds.push_back({e.fd, POLLIN, 0});
         }
         if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
         }
         if (fds[0].revents & POLLIN) {
            char buf[64];
            // Empties the pipe, so many wake-ups cost one pass; the read end is non-blocking,
            // which is what ends this loop.
            while (::read(_wake[0], buf, sizeof buf) > 0) {}
         }
         for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
               continue;
            }
            const Entry& e = snapshot[i - 1];
            {
               std::lock_guard<std::mutex> g(_lock);
               bool live = false;
               for (const auto& x : _entries) {
                  live = live || x.id == e.id;
               }
               if (!live) {
                  continue;
               }
               // Set under the same lock as the live check: Remove either erases the entry first
               // and it is skipped, or finds it running and waits.
               _running = e;
            }
            e.fn(e.clientData);
            {
               std::lock_guard<std::mutex> g(_lock);
               _running = Entry{};
            }
            _done.notify_all();
         }
      }
   }

   std::mutex _lock;
   std::condition_variable _done;
   std::vector<Entry> _entries;
   Entry _running{};
   uint64_t _nextId = 0;
   int _wake[2];
   std::thread::id _loopThread;
};

Loop& TheLoop()
{
   // Never deleted, because the detached thread uses it until the process ends.
   static Loop* loop = new Loop();
   return *loop;
}

} // namespace

extern "C" {

int Yarb_Callback(int, uint32_t, Yarb_Fn fn, void* clientData, int, int fd)
{
   if (fn == nullptr || fd < 0) {
      return EINVAL;
   }
   return TheLoop().Add(fn, clientData, fd);
}

int Yarb_CallbackRemove(int, uint32_t, Yarb_Fn fn, void* clientData, int) { return TheLoop().Remove(fn, clientData); }

} // extern "C"
