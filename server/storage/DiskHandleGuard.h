// DiskHandleGuard: a scoped handle of the virtual-disk library.
//
// The guard owns its handle: when it is destroyed or its handle replaced, a
// non-null handle is closed with ParvLib_Close, and a failed close is handed
// to the error callback (when one is set). Not copyable; not synchronised
// (its owner serialises use).
#pragma once

#include <functional>

#include "platform/parvlib/ParvLib.h"

namespace TavServer {

class DiskHandleGuard {
public:
   using ErrorFn = std::function<void(ParvLibError)>;

   DiskHandleGuard() = default;
   explicit DiskHandleGuard(ErrorFn onCloseError)
      : _onCloseError(std::move(onCloseError))
   {}
   ~DiskHandleGuard() { Reset(); }
   DiskHandleGuard(const DiskHandleGuard&) = delete;
   DiskHandleGuard& operator=(const DiskHandleGuard&) = delete;

   ParvLibHandle Get() const { return _h; }
   // For ParvLib_Open and the like: closes the current handle first.
   ParvLibHandle* Out()
   {
      Reset();
      return &_h;
   }
   // Closes the current handle and takes h.
   void Reset(ParvLibHandle h = nullptr);
   // Gives up the handle without closing it.
   ParvLibHandle Release();

private:
   ParvLibHandle _h = nullptr;
   ErrorFn _onCloseError;
};

} // namespace TavServer
