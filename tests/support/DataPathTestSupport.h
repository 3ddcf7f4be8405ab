// Helpers shared by the data-path tests of the front end and of the wire
// server: a certificate made on the fly, a recording connection factory,
// recorded log lines, and blocking client sockets.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stream.h"
#include "server/core/DataPathConnection.h"
#include "server/core/IoServicePool.h"
#include "server/core/TavSrv.h"
#include "tests/support/UnixSocketClient.h"
#include "tests/support/TempDir.h"

namespace DataPathTest {

inline void EnsurePool()
{
   if (!TavServer::IoServicePool::GetInstance())
      TavServer::IoServicePool::Create();
}

// A folder that is removed with its content at the end of the test.
using TempDir = TavTest::TempDir;

// Writes a self-signed certificate and its key into dir; true on success.
inline bool MakeCertificate(const std::string& dir, const std::string& name = "kqe")
{
   std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tavtest -keyout '" + dir + "/" +
                     name + ".key' -out '" + dir + "/" + name + ".crt' >/dev/null 2>&1";
   return std::system(cmd.c_str()) == 0;
}

// Records every connection the listener hands over; the test takes them.
class RecordingFactory : public TavServer::ClientConnectionFactory {
public:
   class Connection : public TavServer::DataPathConnection, public Kernix::ObjectImpl {
   public:
      Connection(TavServer::TavSrv& s, Kernix::System::Stream* st)
         : server(&s),
           stream(st)
      {}
      void Start() override {}
      void Stop() override
      {
         std::lock_guard<std::mutex> g(lock);
         if (stopped)
            return;
         stopped = true;
         stream->Close();
         Kernix::Ref<TavServer::TavSrv> srv = server;
         server = nullptr;
         srv->RemoveClient(this);
      }
      void RequestPauseNetwork() override { ++pauses; }
      void ResumeNetwork() override { --pauses; }
      std::string GetName() const override { return "test"; }
      std::string GetGroupId() const override { return groupId; }

      Kernix::Ref<TavServer::TavSrv> server;
      Kernix::Ref<Kernix::System::Stream> stream;
      std::string groupId;
      int pauses = 0;
      std::mutex lock;
      bool stopped = false;
   };

   Kernix::Ref<TavServer::DataPathConnection> NewConnection(TavServer::TavSrv& server,
                                                            Kernix::System::Stream* stream) override
   {
      Kernix::Ref<Connection> c(new Connection(server, stream));
      std::lock_guard<std::mutex> g(_lock);
      _connections.push_back(c);
      _cond.notify_all();
      return Kernix::Ref<TavServer::DataPathConnection>(c.get());
   }

   // The n-th connection (from 0), waiting up to 10 s; null on timeout.
   Kernix::Ref<Connection> WaitFor(size_t n)
   {
      std::unique_lock<std::mutex> g(_lock);
      _cond.wait_for(g, std::chrono::seconds(10), [&] { return _connections.size() > n; });
      return _connections.size() > n ? _connections[n] : nullptr;
   }
   size_t Count()
   {
      std::lock_guard<std::mutex> g(_lock);
      return _connections.size();
   }
   void Clear()
   {
      std::lock_guard<std::mutex> g(_lock);
      _connections.clear();
   }

private:
   std::mutex _lock;
   std::condition_variable _cond;
   std::vector<Kernix::Ref<Connection>> _connections;
};

// Records the lines of one log channel, raised to at least level, while it
// lives.
class LogLines {
public:
   LogLines(Kernix::Service::Logger* logger, int level)
   {
      if (logger->GetLevel() < level)
         logger->SetLevel(level);
      _sink = Kernix::Service::LogManager::sInstance->AddSink([this, logger](const Kernix::Service::LogRecord& r) {
         if (r.logger != logger)
            return;
         std::lock_guard<std::mutex> g(_lock);
         _lines.emplace_back(r.text);
         _cond.notify_all();
      });
   }
   ~LogLines() { Stop(); }
   LogLines(const LogLines&) = delete;
   LogLines& operator=(const LogLines&) = delete;

   // Stops recording; the lines stay.
   void Stop()
   {
      if (_sink < 0)
         return;
      Kernix::Service::LogManager::sInstance->RemoveSink(_sink);
      _sink = -1;
   }
   std::vector<std::string> Lines()
   {
      std::lock_guard<std::mutex> g(_lock);
      return _lines;
   }
   // The index of the first line that starts with prefix, -1 when none does.
   int Find(const std::string& prefix)
   {
      std::lock_guard<std::mutex> g(_lock);
      return FindLocked(prefix, 1);
   }
   // How many lines start with prefix.
   int Count(const std::string& prefix)
   {
      std::lock_guard<std::mutex> g(_lock);
      int n = 0;
      for (const auto& l : _lines)
         n += l.rfind(prefix, 0) == 0;
      return n;
   }
   // Waits up to 10 s for the n-th line that starts with prefix.
   bool WaitFor(const std::string& prefix, int n = 1)
   {
      std::unique_lock<std::mutex> g(_lock);
      return _cond.wait_for(g, std::chrono::seconds(10), [&] { return FindLocked(prefix, n) >= 0; });
   }

private:
   int FindLocked(const std::string& prefix, int n) const
   {
      for (size_t i = 0; i < _lines.size(); ++i) {
         if (_lines[i].rfind(prefix, 0) == 0 && --n == 0)
            return static_cast<int>(i);
      }
      return -1;
   }

   std::mutex _lock;
   std::condition_variable _cond;
   std::vector<std::string> _lines;
   int _sink = -1;
};

// Waits for one completion of an asynchronous stream operation.
struct Completion {
   std::mutex lock;
   std::condition_variable cond;
   bool done = false;
   bool failed = false;
   std::string error;
   std::string type; // of the exception
   int count = 0;
   void Set(Kernix::Exception* e, int n = 0)
   {
      std::lock_guard<std::mutex> g(lock);
      done = true;
      failed = e != nullptr;
      if (e) {
         error = e->what();
         type = e->GetTypeName();
      }
      count = n;
      cond.notify_all();
   }
   bool Wait(int seconds = 10)
   {
      std::unique_lock<std::mutex> g(lock);
      return cond.wait_for(g, std::chrono::seconds(seconds), [&] { return done; });
   }
};

using TavTest::ConnectUnix;
using TavTest::ReadUpTo;

} // namespace DataPathTest
