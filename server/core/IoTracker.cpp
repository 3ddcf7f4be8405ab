// The interposed C library functions and the tracker behind them.
//
// The definitions below replace the C library's for the whole process when
// this object is linked into the program. Each finds the C library's own
// function once with dlsym(RTLD_NEXT) and forwards to it; errno is what the
// real call left. On this C library the stat calls are real symbols (stat,
// fstat, lstat, fstatat, statx), so those are the ones defined here.
//
// Libraries built for large files (SQLite among them) call the 64-bit
// entry points (open64, pread64, stat64, ...) rather than the plain ones, so
// those are defined too, tracked under the plain call's name.
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "server/core/IoTracker.h"

#include "platform/kernix/ThreadPool.h"
#include "server/core/CoreLog.h"
#include "server/core/IoTrackersOptions.h"
#include "server/core/StatsEvents.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace TavServer {
namespace IoTracker {
namespace {

constexpr const char* kUnknownFile = "<unknown filename>";

struct Call {
   long threadId;
   const char* name;
   std::string file;
   int64_t startNs;
   int64_t limitNs;
};

// The calls under way and the call counts are kept in shards by thread, so
// that the threads of a busy server do not all queue on one lock at every
// file operation; a thread's calls are always in the same shard.
struct Shard {
   std::mutex lock;
   std::map<long, Call> inFlight;
   std::map<std::string, int64_t> counts;
};

constexpr size_t kShards = 16;

struct State {
   // Guards the timer (and orders its scheduling against the check).
   std::mutex lock;
   Kernix::Ref<Kernix::System::ScheduledItem> timer;
   // Set while a check is scheduled; read without the lock on every call.
   std::atomic<bool> timerSet{false};
   std::shared_mutex namesLock;
   std::map<int, std::string> names;
   std::array<Shard, kShards> shards;
   std::atomic<int64_t> metadataLimitNs{0};
   std::atomic<int64_t> dataLimitNs{0};
   std::atomic<int64_t> intervalNs{0};
};

std::atomic<bool> enabled{false};

// Never destroyed: interposed calls can arrive during static destruction.
State& St()
{
   static State* s = new State();
   return *s;
}

// Set while this thread is inside the tracker, so calls the tracker itself
// makes (scheduling the check writes to the pool's descriptors) pass through.
thread_local bool insideTracker = false;

long ThreadId()
{
   // A thread keeps its id; asking the kernel at every call costs a system
   // call. A forked child tracks nothing, so its copy of the value is unused.
   thread_local long tid = 0;
   if (tid == 0) {
      tid = static_cast<long>(syscall(SYS_gettid));
   }
   return tid;
}

Shard& ShardOf(long tid) { return St().shards[static_cast<size_t>(tid) % kShards]; }

int64_t NowNs()
{
   return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::nanoseconds MetadataLimit()
{
   int64_t set = St().metadataLimitNs.load(std::memory_order_relaxed);
   return set > 0 ? std::chrono::nanoseconds(set)
                  : std::chrono::nanoseconds(std::chrono::seconds(IoTrackersOptions::ioTrackersMetadataTimeoutSec));
}
std::chrono::nanoseconds DataLimit()
{
   int64_t set = St().dataLimitNs.load(std::memory_order_relaxed);
   return set > 0 ? std::chrono::nanoseconds(set)
                  : std::chrono::nanoseconds(std::chrono::seconds(IoTrackersOptions::ioTrackersDataTimeoutSec));
}
std::chrono::nanoseconds Interval()
{
   int64_t set = St().intervalNs.load(std::memory_order_relaxed);
   return set > 0 ? std::chrono::nanoseconds(set)
                  : std::chrono::nanoseconds(std::chrono::seconds(IoTrackersOptions::ioTrackersCheckIntervalSec));
}

void ScheduleCheckLocked();

bool AnyInFlight()
{
   for (Shard& sh : St().shards) {
      std::lock_guard<std::mutex> guard(sh.lock);
      if (!sh.inFlight.empty()) {
         return true;
      }
   }
   return false;
}

std::vector<std::string> RunCheck(bool reschedule)
{
   std::vector<std::pair<long, std::string>> found;
   {
      auto& s = St();
      std::lock_guard<std::mutex> guard(s.lock);
      if (reschedule) {
         // Cleared before the shards are looked at: a call registered after
         // its shard was looked at then schedules the next check itself.
         s.timer = nullptr;
         s.timerSet.store(false);
      }
      int64_t now = NowNs();
      bool any = false;
      for (Shard& sh : s.shards) {
         std::lock_guard<std::mutex> shardGuard(sh.lock);
         any = any || !sh.inFlight.empty();
         for (const auto& [tid, call] : sh.inFlight) {
            if (now > call.startNs + call.limitNs) {
               found.emplace_back(tid, "In thread " + std::to_string(call.threadId) + ", " + call.name + "(\"" +
                                          call.file + "\") took over " +
                                          std::to_string((now - call.startNs) / 1000000000) + " sec.");
            }
         }
      }
      if (reschedule && any && !s.timer) {
         ScheduleCheckLocked();
      }
   }
   std::sort(found.begin(), found.end());
   std::vector<std::string> lines;
   for (auto& [tid, line] : found) {
      lines.push_back(std::move(line));
   }
   for (const auto& line : lines) {
      CoreLog::Write(CoreLog::kIoTrackers, CoreLog::kWarning, line);
   }
   return lines;
}

void ScheduleCheckLocked()
{
   auto& s = St();
   uint64_t delayUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Interval()).count());
   s.timer = Kernix::System::GetThreadPool()->ScheduleTimer(delayUs, [](Kernix::System::ScheduledItem*) {
      insideTracker = true;
      RunCheck(true);
      insideTracker = false;
   });
   s.timerSet.store(!!s.timer);
}

bool Tracking()
{
   if (!enabled.load(std::memory_order_relaxed) || insideTracker) {
      return false;
   }
   sigset_t blocked;
   if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) {
      return false;
   }
   return sigismember(&blocked, SIGUSR2) == 0;
}

// One tracked call: registered on construction, removed on destruction.
class Scope {
public:
   Scope(const char* name, std::string file, bool data)
   {
      insideTracker = true;
      auto& s = St();
      long tid = ThreadId();
      int64_t limit = (data ? DataLimit() : MetadataLimit()).count();
      {
         Shard& sh = ShardOf(tid);
         std::lock_guard<std::mutex> guard(sh.lock);
         // An outer call of this thread stays tracked.
         _owner = sh.inFlight.emplace(tid, Call{tid, name, std::move(file), NowNs(), limit}).second;
         _tid = tid;
         ++sh.counts[name];
      }
      if (!s.timerSet.load()) {
         std::lock_guard<std::mutex> guard(s.lock);
         if (!s.timer) {
            ScheduleCheckLocked();
         }
      }
      insideTracker = false;
   }
   ~Scope()
   {
      if (!_owner) {
         return;
      }
      insideTracker = true;
      {
         Shard& sh = ShardOf(_tid);
         std::lock_guard<std::mutex> guard(sh.lock);
         sh.inFlight.erase(_tid);
      }
      insideTracker = false;
   }
   Scope(const Scope&) = delete;
   Scope& operator=(const Scope&) = delete;

private:
   bool _owner = false;
   long _tid = 0;
};

std::string NameOf(int fd, bool* known = nullptr)
{
   insideTracker = true;
   std::string name;
   {
      auto& s = St();
      std::shared_lock<std::shared_mutex> guard(s.namesLock);
      auto it = s.names.find(fd);
      if (it != s.names.end()) {
         name = it->second;
      }
   }
   insideTracker = false;
   if (known != nullptr) {
      *known = !name.empty();
   }
   return name.empty() ? kUnknownFile : name;
}

void AddName(int fd, const char* path)
{
   if (fd < 0) {
      return;
   }
   insideTracker = true;
   {
      auto& s = St();
      std::unique_lock<std::shared_mutex> guard(s.namesLock);
      s.names[fd] = path != nullptr ? path : "";
   }
   insideTracker = false;
}

std::string TakeName(int fd)
{
   insideTracker = true;
   std::string name;
   {
      auto& s = St();
      std::unique_lock<std::shared_mutex> guard(s.namesLock);
      auto it = s.names.find(fd);
      if (it != s.names.end()) {
         name = std::move(it->second);
         s.names.erase(it);
      }
   }
   insideTracker = false;
   return name.empty() ? kUnknownFile : name;
}

void ChildAfterFork() { enabled.store(false); }

} // namespace

void Enable()
{
   static std::once_flag once;
   std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ChildAfterFork); });
   enabled.store(true);
}

bool IsEnabled() { return enabled.load(); }

std::map<std::string, int64_t> CallCounts()
{
   insideTracker = true;
   std::map<std::string, int64_t> copy;
   for (Shard& sh : St().shards) {
      std::lock_guard<std::mutex> guard(sh.lock);
      for (const auto& [name, count] : sh.counts) {
         copy[name] += count;
      }
   }
   insideTracker = false;
   return copy;
}

void ReportPosixStats()
{
   if (!enabled.load()) {
      return;
   }
   auto counts = CallCounts();
   if (counts.empty()) {
      return;
   }
   StatsEvent event;
   event.Add("eventID", std::string("posixCalls"));
   for (const auto& [name, count] : counts) {
      event.Add(name, count);
   }
   StatsEvents::Post(event);
}

std::vector<std::string> CheckNow()
{
   insideTracker = true;
   auto lines = RunCheck(false);
   insideTracker = false;
   return lines;
}

void SetLimitsForTest(std::chrono::nanoseconds metadata, std::chrono::nanoseconds data,
                      std::chrono::nanoseconds interval)
{
   insideTracker = true;
   {
      auto& s = St();
      std::lock_guard<std::mutex> guard(s.lock);
      s.metadataLimitNs.store(metadata.count());
      s.dataLimitNs.store(data.count());
      s.intervalNs.store(interval.count());
      // A check already scheduled would otherwise keep the old interval (an
      // hour, say) and no check would run meanwhile. When it cannot be
      // cancelled it is running and reschedules with the new interval itself.
      if (s.timer && s.timer->Cancel()) {
         s.timer = nullptr;
         s.timerSet.store(false);
         if (AnyInFlight()) {
            ScheduleCheckLocked();
         }
      }
   }
   insideTracker = false;
}

} // namespace IoTracker
} // namespace TavServer

using TavServer::IoTracker::AddName;
using TavServer::IoTracker::NameOf;
using TavServer::IoTracker::Scope;
using TavServer::IoTracker::TakeName;
using TavServer::IoTracker::Tracking;

namespace {

template <class Fn>
Fn Real(const char* name, std::atomic<Fn>& slot)
{
   Fn fn = slot.load(std::memory_order_acquire);
   if (fn == nullptr) {
      fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
      slot.store(fn, std::memory_order_release);
   }
   return fn;
}

#define TAV_REAL(type, name)                      \
   static std::atomic<type> real_##name{nullptr}; \
   type fn_##name = Real<type>(#name, real_##name)

// Data calls on a descriptor are tracked only when it has a name.
template <class Call>
auto TrackData(const char* name, int fd, Call call) -> decltype(call())
{
   if (!Tracking()) {
      return call();
   }
   bool known = false;
   std::string file = NameOf(fd, &known);
   if (!known) {
      return call();
   }
   Scope scope(name, std::move(file), true);
   return call();
}

template <class Call>
auto TrackMeta(const char* name, const char* path, Call call) -> decltype(call())
{
   if (!Tracking()) {
      return call();
   }
   Scope scope(name, path != nullptr ? path : "", false);
   return call();
}

int DescriptorOf(int fd) { return fd; }
int DescriptorOf(FILE* stream) { return stream != nullptr ? fileno(stream) : -1; }

// A call that opens path is tracked like any call on a path, and the
// descriptor it gives takes the path's name; errno stays the call's.
template <class Call>
auto TrackOpen(const char* name, const char* path, Call call) -> decltype(call())
{
   if (!Tracking()) {
      return call();
   }
   auto opened = TrackMeta(name, path, call);
   int saved = errno;
   AddName(DescriptorOf(opened), path);
   errno = saved;
   return opened;
}

// A metadata call on a descriptor is tracked under the descriptor's name,
// which a close also forgets.
template <class Call>
auto TrackOnDescriptor(const char* name, int fd, bool closes, Call call) -> decltype(call())
{
   if (!Tracking()) {
      return call();
   }
   Scope scope(name, closes ? TakeName(fd) : NameOf(fd), false);
   return call();
}

// The mode argument of open, present only when the flags create a file.
mode_t OpenMode(int flags, va_list ap)
{
   if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
      return static_cast<mode_t>(va_arg(ap, int));
   }
   return 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = OpenMode(flags, ap);
   va_end(ap);
   using Fn = int (*)(const char*, int, ...);
   TAV_REAL(Fn, open);
   return TrackOpen("open", path, [&] { return fn_open(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
   va_list ap;
   va_start(ap, flags);
   mode_t mode = OpenMode(flags, ap);
   va_end(ap);
   using Fn = int (*)(const char*, int, ...);
   TAV_REAL(Fn, open64);
   return TrackOpen("open", path, [&] { return fn_open64(path, flags, mode); });
}

int creat(const char* path, mode_t mode)
{
   using Fn = int (*)(const char*, mode_t);
   TAV_REAL(Fn, creat);
   return TrackOpen("creat", path, [&] { return fn_creat(path, mode); });
}

int creat64(const char* path, mode_t mode)
{
   using Fn = int (*)(const char*, mode_t);
   TAV_REAL(Fn, creat64);
   return TrackOpen("creat", path, [&] { return fn_creat64(path, mode); });
}

FILE* fopen(const char* path, const char* mode)
{
   using Fn = FILE* (*)(const char*, const char*);
   TAV_REAL(Fn, fopen);
   return TrackOpen("fopen", path, [&] { return fn_fopen(path, mode); });
}

FILE* fopen64(const char* path, const char* mode)
{
   using Fn = FILE* (*)(const char*, const char*);
   TAV_REAL(Fn, fopen64);
   return TrackOpen("fopen", path, [&] { return fn_fopen64(path, mode); });
}

int close(int fd)
{
   using Fn = int (*)(int);
   TAV_REAL(Fn, close);
   return TrackOnDescriptor("close", fd, true, [&] { return fn_close(fd); });
}

int fclose(FILE* stream)
{
   using Fn = int (*)(FILE*);
   TAV_REAL(Fn, fclose);
   int fd = DescriptorOf(stream);
   if (fd < 0) {
      return fn_fclose(stream);
   }
   return TrackOnDescriptor("fclose", fd, true, [&] { return fn_fclose(stream); });
}

int stat(const char* __restrict path, struct stat* __restrict buf) noexcept
{
   using Fn = int (*)(const char*, struct stat*);
   TAV_REAL(Fn, stat);
   return TrackMeta("stat", path, [&] { return fn_stat(path, buf); });
}

int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept
{
   using Fn = int (*)(const char*, struct stat*);
   TAV_REAL(Fn, lstat);
   return TrackMeta("lstat", path, [&] { return fn_lstat(path, buf); });
}

int fstat(int fd, struct stat* buf) noexcept
{
   using Fn = int (*)(int, struct stat*);
   TAV_REAL(Fn, fstat);
   return TrackOnDescriptor("fstat", fd, false, [&] { return fn_fstat(fd, buf); });
}

int fstatat(int dirfd, const char* __restrict path, struct stat* __restrict buf, int flags) noexcept
{
   using Fn = int (*)(int, const char*, struct stat*, int);
   TAV_REAL(Fn, fstatat);
   return TrackMeta("stat", path, [&] { return fn_fstatat(dirfd, path, buf, flags); });
}

int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask, struct statx* __restrict buf) noexcept
{
   using Fn = int (*)(int, const char*, int, unsigned int, struct statx*);
   TAV_REAL(Fn, statx);
   return TrackMeta("stat", path, [&] { return fn_statx(dirfd, path, flags, mask, buf); });
}

int stat64(const char* __restrict path, struct stat64* __restrict buf) noexcept
{
   using Fn = int (*)(const char*, struct stat64*);
   TAV_REAL(Fn, stat64);
   return TrackMeta("stat", path, [&] { return fn_stat64(path, buf); });
}

int lstat64(const char* __restrict path, struct stat64* __restrict buf) noexcept
{
   using Fn = int (*)(const char*, struct stat64*);
   TAV_REAL(Fn, lstat64);
   return TrackMeta("lstat", path, [&] { return fn_lstat64(path, buf); });
}

int fstat64(int fd, struct stat64* buf) noexcept
{
   using Fn = int (*)(int, struct stat64*);
   TAV_REAL(Fn, fstat64);
   return TrackOnDescriptor("fstat", fd, false, [&] { return fn_fstat64(fd, buf); });
}

int fstatat64(int dirfd, const char* __restrict path, struct stat64* __restrict buf, int flags) noexcept
{
   using Fn = int (*)(int, const char*, struct stat64*, int);
   TAV_REAL(Fn, fstatat64);
   return TrackMeta("stat", path, [&] { return fn_fstatat64(dirfd, path, buf, flags); });
}

int access(const char* path, int mode) noexcept
{
   using Fn = int (*)(const char*, int);
   TAV_REAL(Fn, access);
   return TrackMeta("access", path, [&] { return fn_access(path, mode); });
}

int unlink(const char* path) noexcept
{
   using Fn = int (*)(const char*);
   TAV_REAL(Fn, unlink);
   return TrackMeta("unlink", path, [&] { return fn_unlink(path); });
}

char* realpath(const char* __restrict path, char* __restrict resolved) noexcept
{
   using Fn = char* (*)(const char*, char*);
   static std::atomic<Fn> slot{nullptr};
   Fn fn = slot.load(std::memory_order_acquire);
   if (fn == nullptr) {
      fn = reinterpret_cast<Fn>(dlvsym(RTLD_NEXT, "realpath", "GLIBC_2.3"));
      if (fn == nullptr) {
         fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "realpath"));
      }
      slot.store(fn, std::memory_order_release);
   }
   return TrackMeta("realpath", path, [&] { return fn(path, resolved); });
}

char* __realpath_chk(const char* path, char* resolved, size_t resolvedLength) noexcept
{
   using Fn = char* (*)(const char*, char*, size_t);
   TAV_REAL(Fn, __realpath_chk);
   return TrackMeta("realpath", path, [&] { return fn___realpath_chk(path, resolved, resolvedLength); });
}

ssize_t read(int fd, void* buf, size_t n)
{
   using Fn = ssize_t (*)(int, void*, size_t);
   TAV_REAL(Fn, read);
   return TrackData("read", fd, [&] { return fn_read(fd, buf, n); });
}

ssize_t write(int fd, const void* buf, size_t n)
{
   using Fn = ssize_t (*)(int, const void*, size_t);
   TAV_REAL(Fn, write);
   return TrackData("write", fd, [&] { return fn_write(fd, buf, n); });
}

ssize_t readv(int fd, const struct iovec* iov, int count)
{
   using Fn = ssize_t (*)(int, const struct iovec*, int);
   TAV_REAL(Fn, readv);
   return TrackData("readv", fd, [&] { return fn_readv(fd, iov, count); });
}

ssize_t writev(int fd, const struct iovec* iov, int count)
{
   using Fn = ssize_t (*)(int, const struct iovec*, int);
   TAV_REAL(Fn, writev);
   return TrackData("writev", fd, [&] { return fn_writev(fd, iov, count); });
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset)
{
   using Fn = ssize_t (*)(int, void*, size_t, off_t);
   TAV_REAL(Fn, pread);
   return TrackData("pread", fd, [&] { return fn_pread(fd, buf, n, offset); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset)
{
   using Fn = ssize_t (*)(int, const void*, size_t, off_t);
   TAV_REAL(Fn, pwrite);
   return TrackData("pwrite", fd, [&] { return fn_pwrite(fd, buf, n, offset); });
}

ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset)
{
   using Fn = ssize_t (*)(int, const struct iovec*, int, off_t);
   TAV_REAL(Fn, preadv);
   return TrackData("preadv", fd, [&] { return fn_preadv(fd, iov, count, offset); });
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset)
{
   using Fn = ssize_t (*)(int, const struct iovec*, int, off_t);
   TAV_REAL(Fn, pwritev);
   return TrackData("pwritev", fd, [&] { return fn_pwritev(fd, iov, count, offset); });
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset)
{
   using Fn = ssize_t (*)(int, void*, size_t, off64_t);
   TAV_REAL(Fn, pread64);
   return TrackData("pread", fd, [&] { return fn_pread64(fd, buf, n, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset)
{
   using Fn = ssize_t (*)(int, const void*, size_t, off64_t);
   TAV_REAL(Fn, pwrite64);
   return TrackData("pwrite", fd, [&] { return fn_pwrite64(fd, buf, n, offset); });
}

ssize_t preadv64(int fd, const struct iovec* iov, int count, off64_t offset)
{
   using Fn = ssize_t (*)(int, const struct iovec*, int, off64_t);
   TAV_REAL(Fn, preadv64);
   return TrackData("preadv", fd, [&] { return fn_preadv64(fd, iov, count, offset); });
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset)
{
   using Fn = ssize_t (*)(int, const struct iovec*, int, off64_t);
   TAV_REAL(Fn, pwritev64);
   return TrackData("pwritev", fd, [&] { return fn_pwritev64(fd, iov, count, offset); });
}

// Every handler installed through here runs with SIGUSR2 blocked, which is
// how the tracker recognises (and skips) calls made inside handlers.
int sigaction(int signo, const struct sigaction* __restrict action, struct sigaction* __restrict old) noexcept
{
   using Fn = int (*)(int, const struct sigaction*, struct sigaction*);
   TAV_REAL(Fn, sigaction);
   if (action == nullptr) {
      return fn_sigaction(signo, action, old);
   }
   struct sigaction copy = *action;
   sigaddset(&copy.sa_mask, SIGUSR2);
   return fn_sigaction(signo, &copy, old);
}

__sighandler_t signal(int signo, __sighandler_t handler) noexcept
{
   struct sigaction action;
   struct sigaction old;
   action.sa_handler = handler;
   sigemptyset(&action.sa_mask);
   action.sa_flags = 0;
   if (sigaction(signo, &action, &old) != 0) {
      return SIG_ERR;
   }
   return old.sa_handler;
}

} // extern "C"
