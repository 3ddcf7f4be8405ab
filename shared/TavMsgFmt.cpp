#include "shared/TavMsgFmt.h"

#include <cstdio>

#include "shared/Path.h"

void TavMsgFmt::FormatUUID(Kernix::Writer& out, const void* idText)
{
   char buf[128];
   const int n = std::snprintf(buf, sizeof buf, "%.64s", static_cast<const char*>(idText));
   if (n > 0) {
      out.Write(buf, static_cast<size_t>(n));
   }
}

void TavMsgFmt::FormatPath(Kernix::Writer& out, const void* path)
{
   const Path* p = static_cast<const Path*>(path);
   if (p == nullptr) {
      out.Write("<null path>");
      return;
   }
   // An invalid path has no full path to show; naming the reason keeps a log
   // line of a refused request readable instead of ending the process.
   if (!p->IsValid()) {
      out.Write("<invalid path: " + p->ErrorMessage() + ">");
      return;
   }
   out.Write(p->FullPath());
}
