// Disk-library calls made synchronous for tests: the call is started with a
// completion that fulfils a promise, and waited for only when the library
// answered PARVLIB_ASYNC (otherwise the completion is never called). The
// result is the library's, whether it came back at once or on completion.
//
// Safe from any test thread; the handle's own rules still apply.
#pragma once

#include <cstdint>
#include <future>

#include "platform/parvlib/ParvLib.h"

namespace TavTest {

// start calls the library with the completion and context it is given.
template <class Start>
ParvLibError ParvLibWait(Start start)
{
   std::promise<ParvLibError> done;
   auto cb = [](void* ctx, ParvLibError s) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(s); };
   const ParvLibError st = start(cb, &done);
   return st == PARVLIB_ASYNC ? done.get_future().get() : st;
}

// Reads (write false) or writes count sectors at sector of an open handle.
inline ParvLibError ParvLibSyncIo(bool write, ParvLibHandle h, uint64_t sector, uint64_t count, void* buf)
{
   return ParvLibWait([&](ParvLibCompletionFn cb, void* ctx) {
      return write ? ParvLib_Write(h, sector, count, buf, cb, ctx) : ParvLib_Read(h, sector, count, buf, cb, ctx);
   });
}

} // namespace TavTest
