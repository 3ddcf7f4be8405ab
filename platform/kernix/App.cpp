/*
 * Holds the process's single application object and the exit functions. InitApp builds it from a
 * configuration, whose log settings its constructor applies, and publishes it; ShutdownApp
 * withdraws it before dropping its named objects. One mutex guards the object list and the end
 * flag that Run waits for, another the creation and withdrawal of the application.
 */
#include "platform/kernix/App.h"

#include "platform/kernix/StringUtil.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>

namespace Kernix::Service {

namespace {

std::mutex gInfoMutex;
AppInfo gInfo;

class AppImpl : public App {
public:
   AppImpl(Ref<Config> config, const std::string& name)
      : _config(std::move(config))
   {
      ApplyLogSettings(name);
   }

   Logger* GetLogger() const override { return _logger.get(); }
   Config* GetConfig() const override { return _config.get(); }

   void RegisterObject(const std::string& name, Object* object) override
   {
      Ref<Object> hold(object); // a refused new object is freed, not leaked
      // Declared after hold, so when the name is taken the mutex is released before the refused
      // object is destroyed.
      std::lock_guard<std::mutex> g(_mutex);
      for (auto& [n, o] : _objects) {
         if (n == name)
            throw AlreadyExistsException("Object '" + name + "' already exists");
      }
      _objects.emplace_back(name, std::move(hold));
   }

   Ref<Object> FindObject(const std::string& name) const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      for (auto& [n, o] : _objects) {
         if (n == name)
            return o;
      }
      return Ref<Object>();
   }

   Ref<Object> LookupObject(const std::string& name) const override
   {
      Ref<Object> o = FindObject(name);
      if (!o)
         throw NotFoundException("id: " + name);
      return o;
   }

   bool RemoveObject(const std::string& name) override
   {
      Ref<Object> dropped; // released outside the lock: its destructor may call back
      std::lock_guard<std::mutex> g(_mutex);
      for (auto it = _objects.begin(); it != _objects.end(); ++it) {
         if (it->first == name) {
            dropped = std::move(it->second);
            _objects.erase(it);
            break;
         }
      }
      return static_cast<bool>(dropped);
   }

   std::vector<std::string> GetObjectNames() const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      std::vector<std::string> out;
      for (auto& [n, o] : _objects)
         out.push_back(n);
      return out;
   }

   void Run() override
   {
      std::unique_lock<std::mutex> lk(_mutex);
      // The flag is the condition, so an end requested before Run is seen at once and a spurious
      // wake-up is ignored.
      _cv.wait(lk, [&] { return _endRequested; });
   }

   void RequestEnd() override
   {
      std::lock_guard<std::mutex> g(_mutex);
      _endRequested = true;
      _cv.notify_all();
   }

   bool IsEndRequested() const override
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _endRequested;
   }

   // Drops the objects, newest first, each outside the lock.
   void DropObjects()
   {
      for (;;) {
         // Destroyed at the end of each pass, after the inner block has given up the mutex, so a
         // destructor may use the object list. What it registers is dropped by a later pass.
         Ref<Object> o;
         {
            std::lock_guard<std::mutex> g(_mutex);
            if (_objects.empty())
               return;
            o = std::move(_objects.back().second);
            _objects.pop_back();
         }
      }
   }

private:
   void ApplyLogSettings(const std::string& name)
   {
      LogManager* lm = LogManager::sInstance;
      std::string levelText;
      int level = Logger::LEVEL_INFO;
      if (_config->GetString("log/level", levelText))
         LogManager::ParseLevel(levelText, level);
      _logger = Logger::sDefaultLogger->CreateLogger(name);
      _logger->SetLevel(level);
      lm->SetConfiguredLevels(ReadConfiguredLevels());
      bool toConsole = true;
      _config->GetBool("log/outputToConsole", toConsole);
      lm->SetStderrOutput(toConsole);
      bool toFiles = false;
      std::string dir, file;
      // A log file needs the flag to be true and a directory to be set. With directory "/tmp" and
      // no log/name, application "app" writes to /tmp/app.log.
      if (_config->GetBool("log/outputToFiles", toFiles) && toFiles && _config->GetString("log/directory", dir)) {
         if (!_config->GetString("log/name", file))
            file = name;
         lm->SetLogFile(dir + "/" + file + ".log");
      }
   }

   std::map<std::string, int> ReadConfiguredLevels() const
   {
      std::map<std::string, int> out;
      for (const std::string& child : _config->GetChildNames()) {
         // Eight characters is the shortest valid form, level[x], so an empty name is passed over.
         if (child.size() < 8 || child.compare(0, 6, "level[") != 0 || child.back() != ']')
            continue;
         std::string text;
         int level = 0;
         if (_config->GetString(child + "/logLevel", text) && LogManager::ParseLevel(text, level)) {
            // For level[net], 10 characters, this takes 3 from position 6: net.
            out[child.substr(6, child.size() - 7)] = level;
         }
      }
      return out;
   }

   mutable std::mutex _mutex;
   std::condition_variable _cv;
   bool _endRequested = false;
   Ref<Config> _config;
   Ref<Logger> _logger;
   // Kept in order of registration, which DropObjects relies on to go from newest to oldest.
   std::vector<std::pair<std::string, Ref<Object>>> _objects;
};

std::mutex gAppMutex;
AppImpl* gApp = nullptr; // guarded by gAppMutex for writes
// Set after gApp with release order and read with acquire, so a thread that sees true also sees
// the pointer without taking gAppMutex.
std::atomic<bool> gAppInitialized{false};

} // namespace

void SetAppInfo(const std::string& name, const std::string& version, const std::string& build)
{
   std::lock_guard<std::mutex> g(gInfoMutex);
   gInfo = AppInfo{name, version, build};
}

AppInfo GetAppInfo()
{
   std::lock_guard<std::mutex> g(gInfoMutex);
   return gInfo;
}

void InitApp(Config* config)
{
   std::lock_guard<std::mutex> g(gAppMutex);
   if (gApp)
      throw InvalidStateException("The application is already initialised");
   Ref<Config> cfg(config);
   if (!cfg)
      cfg = CreateMemoryConfig();
   std::string name = GetAppInfo().name;
   // If the constructor throws, gApp is still null and InitApp can be called again.
   auto* app = new AppImpl(cfg, name.empty() ? "app" : name);
   app->IncRef(); // the process's reference, dropped by ShutdownApp
   gApp = app;
   gAppInitialized.store(true, std::memory_order_release);
}

bool IsAppInitialized() { return gAppInitialized.load(std::memory_order_acquire); }

App* GetApp()
{
   if (!IsAppInitialized())
      throw InvalidStateException("The application is not initialised");
   // The caller gets no reference of its own; unless it takes one, the pointer holds only until
   // ShutdownApp drops the process's reference.
   return gApp;
}

void ShutdownApp()
{
   AppImpl* app;
   {
      std::lock_guard<std::mutex> g(gAppMutex);
      app = gApp;
      if (!app)
         return;
      // Withdrawn before the objects go, so a destructor that calls GetApp gets
      // InvalidStateException and not a half-dismantled application.
      gAppInitialized.store(false, std::memory_order_release);
      gApp = nullptr;
   }
   app->RequestEnd();
   app->DropObjects();
   app->DecRef();
}

} // namespace Kernix::Service

namespace Kernix::System {

namespace {
std::atomic<ExitHandler> gExitHandler{nullptr};
}

void SetExitHandler(ExitHandler handler) { gExitHandler.store(handler); }

void Exit(int code)
{
   if (ExitHandler h = gExitHandler.load())
      h(code);
   // Runs atexit handlers and static destructors, which QuickExit skips.
   std::exit(code);
}

void QuickExit(int code) { ::_exit(code); }

} // namespace Kernix::System
