/*
 * Replaces or gives up the guarded handle, closing the old one only on replacement.
 */
#include "server/storage/DiskHandleGuard.h"

namespace TavServer {

void DiskHandleGuard::Reset(ParvLibHandle h)
{
   ParvLibHandle old = _h;
   _h = h;
   // Resetting to the handle already held must not close it.
   if (old == nullptr || old == h) {
      return;
   }
   ParvLibError st = ParvLib_Close(old);
   if (st != PARVLIB_SUCCESS && _onCloseError) {
      _onCloseError(st);
   }
}

ParvLibHandle DiskHandleGuard::Release()
{
   ParvLibHandle h = _h;
   _h = nullptr;
   return h;
}

} // namespace TavServer
