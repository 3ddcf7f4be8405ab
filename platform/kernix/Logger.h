// Named loggers with numbered levels, the log manager, and the per-thread
// log context.
//
// Contract the system relies on:
//  - Levels are integers; a smaller number is more severe: 0 none, 1 fatal,
//    2 panic (the most severe the system itself uses), 3 error, 4 warning,
//    5 info, 6 verbose, 7 trivia. A line of level L is written when the
//    logger's level is at least L.
//  - Loggers live for the process once created and may be used from any
//    thread; writing a line is atomic with respect to other lines (lines
//    never interleave). Changing a level is seen by other threads promptly
//    but without ordering guarantees.
//  - Logger names are unique: CreateLogger with a name that exists gives
//    the existing logger. A child starts with its parent's level.
//  - Logger::sDefaultLogger exists from library load (before any
//    application) and is the logger of last resort.
//  - The log context is per thread: a list of (key, value) items, keys
//    compared without case, kept in first-set order, appended to every line
//    the thread writes. Setting a key to the empty text removes it.
//  - Output goes to standard error (unless turned off), to an optional log
//    file and to every added sink; sinks are called under the output lock,
//    so they must not log.
//  - One line filter may be installed: it sees every enabled line (its
//    logger, level and the writing thread's context) before any output, on
//    the writing thread, and a line it refuses goes nowhere, sinks included.
//    It is called with no lock of the log manager held, concurrently from
//    every thread that logs, so it must be thread-safe and must not log.
#pragma once

#include "platform/kernix/Format.h"
#include "platform/kernix/Object.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kernix::Service {

class Logger : public ObjectImpl {
public:
   using LogLevel = int;
   enum : int {
      LEVEL_NONE = 0,
      LEVEL_FATAL = 1,
      LEVEL_PANIC = 2,
      LEVEL_ERROR = 3,
      LEVEL_WARNING = 4,
      LEVEL_INFO = 5,
      LEVEL_VERBOSE = 6,
      LEVEL_TRIVIA = 7,
   };

   // The logger of last resort, created when the library loads.
   static Logger* const sDefaultLogger;

   Logger(std::string name, int level, Logger* parent);
   Logger(const Logger&) = delete;
   Logger& operator=(const Logger&) = delete;

   const std::string& GetName() const noexcept { return _name; }
   Logger* GetParent() const noexcept { return _parent.get(); }
   int GetLevel() const noexcept { return _level.load(std::memory_order_relaxed); }
   void SetLevel(int level) noexcept { _level.store(level, std::memory_order_relaxed); }
   bool IsEnabled(int level) const noexcept { return level <= GetLevel(); }
   bool ShouldLog(int level) const noexcept { return IsEnabled(level); }

   // Gives the logger named name (creating it as a child of this one when
   // it does not exist yet) in out.
   void CreateLogger(const std::string& name, Ref<Logger>& out);
   Ref<Logger> CreateLogger(const std::string& name);

   // Writes text as one line when level is enabled.
   void Write(int level, std::string_view text);

   template <class... A>
   void Log(int level, std::string_view fmt, const A&... args)
   {
      if (!IsEnabled(level))
         return;
      if constexpr (sizeof...(A) == 0) {
         Write(level, fmt);
      } else {
         const PrintFormatter a[] = {PrintFormatter(args)...};
         Write(level, Detail::ASPrintInternal(fmt, a, sizeof...(A)));
      }
   }

private:
   std::string _name;
   std::atomic<int> _level;
   Ref<Logger> _parent;
};

// Writes fmt with args to logger (the default logger when null) when level
// is enabled.
void LogInternal(Logger* logger, int level, std::string_view fmt, const PrintFormatter* args, size_t n);

template <class... A>
void Log(Logger* logger, int level, std::string_view fmt, const A&... args)
{
   Logger* l = logger ? logger : Logger::sDefaultLogger;
   if (!l->IsEnabled(level))
      return;
   if constexpr (sizeof...(A) == 0) {
      LogInternal(l, level, fmt, nullptr, 0);
   } else {
      const PrintFormatter a[] = {PrintFormatter(args)...};
      LogInternal(l, level, fmt, a, sizeof...(A));
   }
}

using LogContextItems = std::vector<std::pair<std::string, std::string>>;

// One written line, as sinks see it.
struct LogRecord {
   const Logger* logger;
   int level;
   std::string_view text;
   const LogContextItems* context;
   int64_t utcMicros;
   std::string_view threadName;
};

class LogManager {
public:
   static LogManager* const sInstance;

   using Sink = std::function<void(const LogRecord&)>;
   // True keeps the line.
   using LineFilter = bool (*)(const Logger& logger, int level, const LogContextItems& context);
   using LoggerList = std::vector<std::pair<std::string, Ref<Logger>>>;

   LogManager();
   LogManager(const LogManager&) = delete;
   LogManager& operator=(const LogManager&) = delete;

   // Sets the level of the logger named loggerName to levelName (a level
   // word or a number 0..7); with recursive, also of all its descendants.
   // Returns false, changing nothing, for an unknown logger or level.
   bool SetLogLevel(const std::string& loggerName, const std::string& levelName, bool recursive);
   // The loggers whose names start with prefix, in name order.
   void GetLoggers(const std::string& prefix, LoggerList& out) const;
   LoggerList GetLoggers(const std::string& prefix) const;
   Ref<Logger> FindLogger(const std::string& name) const;

   // "panic", "error", ... for 2, 3, ...; "level<N>" outside 0..7.
   static std::string LevelName(int level);
   // Accepts the level words (any case; "trace" is read as trivia) and the
   // numbers 0..7.
   static bool ParseLevel(const std::string& text, int& level);

   // Levels by logger name, given to loggers created from now on (the
   // application reads them from its configuration).
   void SetConfiguredLevels(const std::map<std::string, int>& levels);

   // Output.
   int AddSink(Sink sink);
   void RemoveSink(int id);
   void SetStderrOutput(bool on);
   // Installs filter (nullptr removes it). REQUIRES: no other thread logs
   // while it is changed from one filter to another; installing the first
   // one, or removing it, is safe at any time.
   void SetLineFilter(LineFilter filter);
   // Appends lines to path (created when missing); "" closes the file.
   // Throws SystemException when the file cannot be opened.
   void SetLogFile(const std::string& path);
   void Flush();

   // Internal: used by Logger.
   Ref<Logger> GetOrCreate(const std::string& name, Logger* parent);
   void Emit(const Logger& logger, int level, std::string_view text);

private:
   struct Impl;
   Impl* _impl;
};

// Per-thread log context.
LogContextItems GetLogContextItems();
void GetLogContextItems(LogContextItems& out);
// Sets key to value on this thread (the empty value removes the key).
void SetLogContext(const std::string& key, const std::string& value);
// The value of key on this thread, or "".
std::string GetLogContext(const std::string& key);
// Replaces the whole context of this thread.
void SetLogContextItems(const LogContextItems& items);

// Sets a key for a scope and restores the previous value (or absence).
class ScopedLogContext {
public:
   ScopedLogContext(std::string key, const std::string& value);
   ~ScopedLogContext();
   ScopedLogContext(const ScopedLogContext&) = delete;
   ScopedLogContext& operator=(const ScopedLogContext&) = delete;

private:
   std::string _key;
   std::string _previous;
};

// Saves the whole context of this thread and restores it at scope end.
class LogContextSaver {
public:
   LogContextSaver()
      : _saved(GetLogContextItems())
   {}
   ~LogContextSaver() { SetLogContextItems(_saved); }
   LogContextSaver(const LogContextSaver&) = delete;
   LogContextSaver& operator=(const LogContextSaver&) = delete;

private:
   LogContextItems _saved;
};

} // namespace Kernix::Service
