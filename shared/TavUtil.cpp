/*
 * Holds process-wide helpers whose shared state is created on first use: a throttle table keyed by
 * text, three random generators behind one lock, and a cached page size. The throttle decides
 * under its lock and acts after releasing it. The other functions keep no state between calls:
 * they join strings, demangle symbols and look at or remove paths.
 */
#include "shared/TavUtil.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_map>

#include <boost/random/ranlux.hpp>
#include <boost/random/random_device.hpp>

#include "shared/TavError.h"

namespace {

// Steady time, so a change of the wall clock neither stretches nor shortens a throttle interval.
int64_t MonotonicMicros()
{
   return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct ThrottleEntry {
   // Time of the last call that acted; suppressed calls leave it alone, so a steady stream of
   // calls still acts once per interval.
   int64_t lastUs;
   uint32_t suppressed;
};

struct ThrottleTable {
   std::mutex lock;
   std::unordered_map<std::string, ThrottleEntry> entries;
};

ThrottleTable& Throttles()
{
   static ThrottleTable* table = new ThrottleTable(); // outlives static destructors
   return *table;
}

// Seeds come from the time the generators are first needed, as rand48 and
// RANLUX seeding always did here; MT19937 is reseeded from the system's
// random device once.
struct RandomState {
   RandomState()
   {
      const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
      rand48 = (static_cast<uint64_t>(t) << 16) | 0x330E;
      ranlux.seed(t);
      boost::random::random_device dev;
      mt.seed(dev());
   }

   // Advances the 48-bit state and returns its top 31 bits, so the value fits a non-negative int.
   // Overflow of the 64-bit product is harmless because only the low 48 bits are kept. The caller
   // must hold the lock.
   uint32_t Next31()
   {
      rand48 = (rand48 * 25214903917ULL + 11) & ((1ULL << 48) - 1);
      return static_cast<uint32_t>(rand48 >> 17);
   }

   std::mutex lock;
   uint64_t rand48;
   boost::random::ranlux64_3 ranlux;
   std::mt19937 mt{5489u};
};

RandomState& Random()
{
   static RandomState* state = new RandomState();
   return *state;
}

} // namespace

// With an interval of 1000, calls at 0, 400, 900 and 1000 act at 0 with count 0, suppress two, and
// act at 1000 with count 2, since a difference equal to the interval is enough.
void TavGloballyThrottled(const std::string& key, int64_t intervalUs, const std::function<void(uint32_t)>& act)
{
   const int64_t now = MonotonicMicros();
   bool acting = false;
   uint32_t count = 0;
   {
      // This scope ends before act runs, so act may itself call a throttled function without
      // deadlocking on the table's lock.
      ThrottleTable& t = Throttles();
      std::lock_guard<std::mutex> g(t.lock);
      auto it = t.entries.find(key);
      if (it == t.entries.end()) {
         // Entries are never erased: the table keeps one for each distinct key until the process
         // ends.
         t.entries.emplace(key, ThrottleEntry{now, 0});
         acting = true;
      } else if (now - it->second.lastUs < intervalUs) {
         ++it->second.suppressed;
      } else {
         count = it->second.suppressed;
         it->second = ThrottleEntry{now, 0};
         acting = true;
      }
   }
   if (acting && act) {
      act(count);
   }
}

int RandomInt()
{
   RandomState& r = Random();
   std::lock_guard<std::mutex> g(r.lock);
   return static_cast<int>(r.Next31());
}

double Random01()
{
   RandomState& r = Random();
   std::lock_guard<std::mutex> g(r.lock);
   double d;
   do {
      // The largest output, 2147483647, gives about 0.9999999995.
      d = r.Next31() * 4.656612873077393e-10;
   } while (d >= 1.0);
   return d;
}

int64_t RandomInt64()
{
   RandomState& r = Random();
   std::lock_guard<std::mutex> g(r.lock);
   return static_cast<int64_t>(r.ranlux());
}

int64_t RandRangeInt64(int64_t low, int64_t high)
{
   RandomState& r = Random();
   std::lock_guard<std::mutex> g(r.lock);
   // Built for each call, so no state carries over between different ranges; only the engine
   // advances.
   std::uniform_int_distribution<int64_t> dist(low, high);
   return dist(r.mt);
}

std::string ConcatenateStrings(const std::vector<std::string>& parts, const std::string& separator)
{
   std::string out;
   for (size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) {
         out += separator;
      }
      out += parts[i];
   }
   return out;
}

void DemangleTypeName(const std::string& mangled, std::string& out)
{
   int status = 0;
   char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
   if (status == 0 && demangled != nullptr) {
      out += demangled;
   } else {
      out += mangled;
   }
   // The demangler allocates its result with malloc, so it is released with free, which also
   // accepts the null of a failed call.
   std::free(demangled);
}

// For "lib.so(_Z3foov+0x1a) [0x40]" the name is "_Z3foov", the offset text "+0x1a" and the rest "
// [0x40]". The scan stops at the first ")" and keeps the last "(" and "+" seen before it.
int DemangleFunction(const char* symbol, char* buffer, size_t bufferSize)
{
   const char* open = nullptr;
   const char* plus = nullptr;
   const char* close = nullptr;
   for (const char* p = symbol; *p != '\0'; ++p) {
      if (*p == ')') {
         close = p;
         break;
      }
      if (*p == '(') {
         open = p;
      } else if (*p == '+') {
         plus = p;
      }
   }
   if (close == nullptr || open == nullptr || plus == nullptr || open > plus) {
      return -1;
   }
   // The name lies between "(" and "+"; anything past 299 characters is cut.
   std::string name(open + 1, std::min<size_t>(static_cast<size_t>(plus - open - 1), 299));
   int status = 0;
   char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
   // A name that cannot be demangled is shown as it stands. The buffer is then filled although the
   // returned status is not 0.
   const char* shown = (status == 0 && demangled != nullptr) ? demangled : name.c_str();
   if (bufferSize > 0) {
      std::snprintf(buffer, bufferSize, " %s %s%.*s", close + 1, shown, static_cast<int>(close - plus), plus);
   }
   // Freed only after the formatting, because shown may point into this block.
   std::free(demangled);
   return status;
}

TavError RemovePathQuiet(const std::string& path)
{
   struct stat st;
   // lstat does not follow links, so a link to a directory goes to unlink and its target stays.
   if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
         return TavError::NONE;
      }
      return TavError::NewErrno(errno).Comment("While removing %1", path);
   }
   if (S_ISDIR(st.st_mode)) {
      if (rmdir(path.c_str()) != 0) {
         return TavError::New().Comment("Couldn't remove dir %1", path);
      }
   } else if (unlink(path.c_str()) != 0) {
      return TavError::New().Comment("Couldn't remove file %1", path);
   }
   return TavError::NONE;
}

// A dangling link gives false here, although RemovePathQuiet would find and remove it.
bool PathExists(const std::string& path)
{
   struct stat st {};
   return ::stat(path.c_str(), &st) == 0;
}

uint64_t GetSystemPageSize()
{
   // Zero means not yet asked. Threads racing on the first call store the same value and nothing
   // else depends on it, so relaxed order is enough.
   static std::atomic<uint64_t> cached{0};
   uint64_t v = cached.load(std::memory_order_relaxed);
   if (v == 0) {
      long ps = sysconf(_SC_PAGESIZE);
      // sysconf returns -1 on failure; 4096 is used then.
      v = ps > 0 ? static_cast<uint64_t>(ps) : 4096;
      cached.store(v, std::memory_order_relaxed);
   }
   return v;
}
