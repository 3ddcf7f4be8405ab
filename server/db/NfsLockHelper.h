// The NFS file lock of one path, held while a connection is open.
//
// Lock() is a no-op unless enabled and the path is not empty. The token is
// moved, never copied: moving leaves the source without a lock. The
// destructor unlocks and only logs a failure. Not thread-safe; owned by one
// engine or one stack frame.
#pragma once

#include <cstdint>
#include <string>

#include "shared/TavError.h"

class NfsLockHelper {
public:
   NfsLockHelper() = default;
   NfsLockHelper(std::string path, bool enabled)
      : _path(std::move(path)),
        _enabled(enabled)
   {}
   NfsLockHelper(const NfsLockHelper&) = delete;
   NfsLockHelper& operator=(const NfsLockHelper&) = delete;
   NfsLockHelper(NfsLockHelper&& o) noexcept;
   NfsLockHelper& operator=(NfsLockHelper&& o) noexcept;
   ~NfsLockHelper();

   TavError Lock();
   TavError Unlock();
   bool Held() const { return _token != 0; }
   const std::string& GetPath() const { return _path; }
   bool Enabled() const { return _enabled; }

private:
   std::string _path;
   uint64_t _token = 0;
   bool _enabled = false;
};
