// Small process-wide functions: rate limiting of repetitive actions, random
// numbers, text and file helpers. All are safe on any thread; the throttle
// table and the random generators are each guarded by their own lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

class TavError;

// Calls `act` (on the caller's thread, outside any lock) when at least
// intervalUs microseconds have passed since the last call that acted for
// `key`, with the number of calls suppressed since then. The first call for
// a key always acts with 0.
void TavGloballyThrottled(const std::string& key, int64_t intervalUs, const std::function<void(uint32_t)>& act);

// The next 31-bit output of the process's rand48 generator, 0..2^31-1.
// None of these random functions is fit for secrets.
int RandomInt();
// RandomInt() * 2^-31, in [0, 1).
double Random01();
// The next 48-bit output of the process's RANLUX engine.
int64_t RandomInt64();
// Uniform in [low, high], both ends included. REQUIRES: low <= high.
int64_t RandRangeInt64(int64_t low, int64_t high);

// The elements with `separator` between neighbours.
std::string ConcatenateStrings(const std::vector<std::string>& parts, const std::string& separator);

// Appends the demangled form of an Itanium-ABI name to out, or the name
// itself when it cannot be demangled.
void DemangleTypeName(const std::string& mangled, std::string& out);
// Rewrites a stack-trace symbol "module(name+off) rest" into buffer as
// " rest demangled+off". Returns -1 (buffer untouched) for a text without
// that shape, else the demangler's status (0 on success).
int DemangleFunction(const char* symbol, char* buffer, size_t bufferSize);

// Removes a file or an empty directory; success when nothing is there.
TavError RemovePathQuiet(const std::string& path);

// Whether stat finds something at the path (following links). False also
// for a path that cannot be seen (a folder on its way not searchable, a
// datastore not mounted, an I/O error): not a proof that it is gone.
bool PathExists(const std::string& path);

uint64_t GetSystemPageSize();

// Whether the n bytes at p are all zero (true for none).
inline bool AllZeroBytes(const uint8_t* p, uint64_t n)
{
   return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, static_cast<size_t>(n - 1)) == 0);
}
