// Formatter arguments for the system's own value types, so that log lines
// and error comments print them with "%1".."%n":
//   logger->Log(Kernix::Service::Logger::LEVEL_INFO, "Opened %1 for group %2", TavMsgFmt(path), TavMsgFmt(gid));
// A TavMsgFmt refers to the value, copying nothing: the value must outlive
// the formatting call (build and use it within one expression).
#pragma once

#include "platform/kernix/Format.h"
#include "shared/TavUUID.h"

class Path;

class TavMsgFmt : public Kernix::PrintFormatter {
public:
   // REQUIRES: the identifier pointer is not null.
   TavMsgFmt(const Tav_UUID& id)
      : PrintFormatter(id.id, &FormatUUID)
   {}
   TavMsgFmt(const Tav_UUID* id)
      : PrintFormatter(id->id, &FormatUUID)
   {}
   TavMsgFmt(const Tav_DiskUUID& id)
      : PrintFormatter(id.id, &FormatUUID)
   {}
   TavMsgFmt(const Tav_DiskUUID* id)
      : PrintFormatter(id->id, &FormatUUID)
   {}
   // A null path prints "<null path>".
   TavMsgFmt(const Path& path)
      : PrintFormatter(&path, &FormatPath)
   {}
   TavMsgFmt(const Path* path)
      : PrintFormatter(path, &FormatPath)
   {}

   // At most 64 characters of the identifier's text.
   static void FormatUUID(Kernix::Writer& out, const void* idText);
   // The full path; an invalid path prints its error message in brackets.
   static void FormatPath(Kernix::Writer& out, const void* path);
};
