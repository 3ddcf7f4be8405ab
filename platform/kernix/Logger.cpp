/*
 * Keeps the process-wide registry of named loggers and turns each enabled message into one line
 * for standard error, the log file and the sinks. Logger::Write and LogInternal check the level
 * and pass the text to Emit, which consults the filter, adds time, thread and context, and writes.
 * One mutex guards the registry and another the outputs, so creating loggers does not wait for
 * slow output. The context is thread-local and needs no lock.
 */
#include "platform/kernix/Logger.h"

#include "platform/kernix/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace Kernix::Service {

namespace {
constexpr int kDefaultLevel = Logger::LEVEL_INFO;

// Indexed by level number. LevelName and ParseLevel both rely on exactly the entries 0 to 7, so a
// change here must be made there too.
const char* const kLevelNames[] = {"none", "fatal", "panic", "error", "warning", "info", "verbose", "trivia"};

thread_local LogContextItems tContext;

LogContextItems::iterator FindKey(LogContextItems& items, const std::string& key)
{
   return std::find_if(items.begin(), items.end(),
                       [&](const auto& kv) { return strcasecmp(kv.first.c_str(), key.c_str()) == 0; });
}

// A function-local static is built on first use, so MakeDefaultLogger can call this during static
// initialization without depending on sInstance being set.
LogManager& Manager()
{
   static LogManager* m = new LogManager(); // never destroyed: loggers are used until exit
   return *m;
}

Logger* MakeDefaultLogger()
{
   Ref<Logger> l = Manager().GetOrCreate("default", nullptr);
   return l.Detach(); // the process keeps this reference
}
} // namespace

struct LogManager::Impl {
   mutable std::mutex registryMutex;
   std::map<std::string, Ref<Logger>> loggers;
   std::map<std::string, int> configuredLevels;

   std::mutex outputMutex;
   bool toStderr = true;
   FILE* file = nullptr;
   int nextSinkId = 1;
   std::vector<std::pair<int, Sink>> sinks;
   // Atomic rather than guarded by outputMutex, because Emit reads it before taking any lock.
   std::atomic<LineFilter> filter{nullptr};
};

LogManager* const LogManager::sInstance = &Manager();
Logger* const Logger::sDefaultLogger = MakeDefaultLogger();

LogManager::LogManager()
   : _impl(new Impl)
{}

Logger::Logger(std::string name, int level, Logger* parent)
   : _name(std::move(name)),
     _level(level),
     _parent(parent)
{}

void Logger::CreateLogger(const std::string& name, Ref<Logger>& out)
{
   out = LogManager::sInstance->GetOrCreate(name, this);
}

Ref<Logger> Logger::CreateLogger(const std::string& name) { return LogManager::sInstance->GetOrCreate(name, this); }

void Logger::Write(int level, std::string_view text)
{
   if (!IsEnabled(level))
      return;
   LogManager::sInstance->Emit(*this, level, text);
}

// Checks the level again because it can be called directly, and does so before formatting, so a
// disabled line costs no formatting.
void LogInternal(Logger* logger, int level, std::string_view fmt, const PrintFormatter* args, size_t n)
{
   Logger* l = logger ? logger : Logger::sDefaultLogger;
   if (!l->IsEnabled(level))
      return;
   LogManager::sInstance->Emit(*l, level, Detail::ASPrintInternal(fmt, args, n));
}

// Lookup and creation share one lock, so two threads asking for the same new name get the same
// logger. For an existing name, parent is ignored and its level stays as it is.
Ref<Logger> LogManager::GetOrCreate(const std::string& name, Logger* parent)
{
   std::lock_guard<std::mutex> g(_impl->registryMutex);
   auto it = _impl->loggers.find(name);
   if (it != _impl->loggers.end())
      return it->second;
   // A configured level beats the parent's, and without either the level is info. The parent's
   // level is copied, so later changes to it arrive only through a recursive SetLogLevel.
   int level = parent ? parent->GetLevel() : kDefaultLevel;
   auto cl = _impl->configuredLevels.find(name);
   if (cl != _impl->configuredLevels.end())
      level = cl->second;
   Ref<Logger> l(new Logger(name, level, parent));
   _impl->loggers.emplace(name, l);
   return l;
}

bool LogManager::SetLogLevel(const std::string& loggerName, const std::string& levelName, bool recursive)
{
   int level = 0;
   if (!ParseLevel(levelName, level))
      return false;
   std::lock_guard<std::mutex> g(_impl->registryMutex);
   auto it = _impl->loggers.find(loggerName);
   if (it == _impl->loggers.end())
      return false;
   Logger* target = it->second.get();
   target->SetLevel(level);
   if (recursive) {
      for (auto& [name, l] : _impl->loggers) {
         // Descent follows parent links, not names: "a.b" is below "a" only if it was created
         // through "a" or one of its descendants.
         for (Logger* p = l->GetParent(); p; p = p->GetParent()) {
            if (p == target) {
               l->SetLevel(level);
               break;
            }
         }
      }
   }
   return true;
}

void LogManager::GetLoggers(const std::string& prefix, LoggerList& out) const
{
   std::lock_guard<std::mutex> g(_impl->registryMutex);
   // Names sharing a prefix are adjacent in the sorted map. For "net" among "main", "net",
   // "net.http" and "ui", the walk starts at "net" and stops at "ui". Results are appended to out,
   // which is not cleared.
   for (auto it = _impl->loggers.lower_bound(prefix); it != _impl->loggers.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0)
         break;
      out.emplace_back(it->first, it->second);
   }
}

LogManager::LoggerList LogManager::GetLoggers(const std::string& prefix) const
{
   LoggerList out;
   GetLoggers(prefix, out);
   return out;
}

Ref<Logger> LogManager::FindLogger(const std::string& name) const
{
   std::lock_guard<std::mutex> g(_impl->registryMutex);
   auto it = _impl->loggers.find(name);
   return it == _impl->loggers.end() ? Ref<Logger>() : it->second;
}

std::string LogManager::LevelName(int level)
{
   if (level >= 0 && level <= 7)
      return kLevelNames[level];
   return "level" + std::to_string(level);
}

bool LogManager::ParseLevel(const std::string& text, int& level)
{
   for (int i = 0; i <= 7; ++i) {
      if (strcasecmp(text.c_str(), kLevelNames[i]) == 0) {
         level = i;
         return true;
      }
   }
   if (strcasecmp(text.c_str(), "trace") == 0) {
      level = Logger::LEVEL_TRIVIA;
      return true;
   }
   // Exactly one digit is accepted, so "5" gives info while "05", "8" and the empty text fail and
   // leave level untouched.
   if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') {
      level = text[0] - '0';
      return true;
   }
   return false;
}

void LogManager::SetConfiguredLevels(const std::map<std::string, int>& levels)
{
   std::lock_guard<std::mutex> g(_impl->registryMutex);
   // Replaces the earlier map as a whole. Existing loggers named in the new one change at once;
   // those left out keep their current level.
   _impl->configuredLevels = levels;
   for (auto& [name, level] : levels) {
      auto it = _impl->loggers.find(name);
      if (it != _impl->loggers.end())
         it->second->SetLevel(level);
   }
}

int LogManager::AddSink(Sink sink)
{
   std::lock_guard<std::mutex> g(_impl->outputMutex);
   // Ids start at 1 and are not reused, so a stale id passed to RemoveSink cannot remove a newer
   // sink.
   int id = _impl->nextSinkId++;
   _impl->sinks.emplace_back(id, std::move(sink));
   return id;
}

void LogManager::RemoveSink(int id)
{
   // Emit calls sinks under this lock, so once RemoveSink returns, the sink is no longer running
   // and what it refers to can be released. Calling it from inside a sink would deadlock.
   std::lock_guard<std::mutex> g(_impl->outputMutex);
   auto& s = _impl->sinks;
   s.erase(std::remove_if(s.begin(), s.end(), [id](const auto& e) { return e.first == id; }), s.end());
}

void LogManager::SetStderrOutput(bool on)
{
   std::lock_guard<std::mutex> g(_impl->outputMutex);
   _impl->toStderr = on;
}

void LogManager::SetLogFile(const std::string& path)
{
   FILE* f = nullptr;
   if (!path.empty()) {
      // Opened before the old file is closed, so a failure throws with the old file still in use.
      // The mode appends and closes the descriptor on exec.
      f = std::fopen(path.c_str(), "ae");
      if (!f)
         throw SystemException(errno, "Cannot open log file " + path);
   }
   std::lock_guard<std::mutex> g(_impl->outputMutex);
   if (_impl->file)
      std::fclose(_impl->file);
   _impl->file = f;
}

void LogManager::Flush()
{
   std::lock_guard<std::mutex> g(_impl->outputMutex);
   if (_impl->file)
      std::fflush(_impl->file);
   std::fflush(stderr);
}

void LogManager::SetLineFilter(LineFilter filter) { _impl->filter.store(filter, std::memory_order_release); }

void LogManager::Emit(const Logger& logger, int level, std::string_view text)
{
   if (LineFilter filter = _impl->filter.load(std::memory_order_acquire); filter && !filter(logger, level, tContext))
      return;
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   // Starts out empty, so the line stays well formed if the name cannot be read.
   char threadName[32] = "";
   pthread_getname_np(pthread_self(), threadName, sizeof threadName);

   // The line is assembled before the output lock is taken, which keeps the lock to the writes
   // alone. The result looks like "2024-01-02T03:04:05.678Z info worker [net req=7] text".
   std::string line;
   line.reserve(text.size() + 96);
   {
      struct tm tm;
      time_t secs = tv.tv_sec;
      gmtime_r(&secs, &tm);
      char ts[96];
      // Microseconds are cut, not rounded, to milliseconds: 678901 prints as 678. The record for
      // the sinks keeps the full value.
      std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
      line += ts;
   }
   line += LevelName(level);
   line += ' ';
   line += threadName;
   line += " [";
   line += logger.GetName();
   for (const auto& [k, v] : tContext) {
      line += ' ';
      line += k;
      line += '=';
      line += v;
   }
   line += "] ";
   line.append(text.data(), text.size());
   // Text that already ends in a newline gets no second one.
   if (line.back() != '\n')
      line += '\n';

   // Sinks receive the bare text without the prefix. The record only points at data of this call,
   // so a sink that keeps anything must copy it.
   LogRecord rec{&logger, level, text, &tContext, static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec, threadName};
   std::lock_guard<std::mutex> g(_impl->outputMutex);
   if (_impl->toStderr)
      std::fwrite(line.data(), 1, line.size(), stderr);
   if (_impl->file) {
      std::fwrite(line.data(), 1, line.size(), _impl->file);
      // Flushed for each line, so that lines already logged are not lost in the stdio buffer if
      // the process crashes.
      std::fflush(_impl->file);
   }
   for (auto& [id, sink] : _impl->sinks)
      sink(rec);
}

LogContextItems GetLogContextItems() { return tContext; }

void GetLogContextItems(LogContextItems& out) { out = tContext; }

void SetLogContext(const std::string& key, const std::string& value)
{
   auto it = FindKey(tContext, key);
   if (value.empty()) {
      if (it != tContext.end())
         tContext.erase(it);
   } else if (it != tContext.end()) {
      // Only the value changes; the item keeps its place and first spelling. After "Req" is set,
      // setting "req" still prints as "Req".
      it->second = value;
   } else {
      tContext.emplace_back(key, value);
   }
}

std::string GetLogContext(const std::string& key)
{
   auto it = FindKey(tContext, key);
   return it == tContext.end() ? std::string() : it->second;
}

// Takes the list as it is, without merging keys. If a key occurs twice, FindKey sees only the
// first.
void SetLogContextItems(const LogContextItems& items) { tContext = items; }

// _previous is read through _key, so _key must be declared first, and both must be set before the
// body overwrites the value.
ScopedLogContext::ScopedLogContext(std::string key, const std::string& value)
   : _key(std::move(key)),
     _previous(GetLogContext(_key))
{
   SetLogContext(_key, value);
}

// An absent key was saved as the empty text, and setting that removes it again. The object must be
// destroyed on the thread that created it, since the context is per thread.
ScopedLogContext::~ScopedLogContext() { SetLogContext(_key, _previous); }

} // namespace Kernix::Service
