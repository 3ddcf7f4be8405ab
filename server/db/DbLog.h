// Log lines of the database units: "%1"-style formats on named channels.
#pragma once

#include "platform/kernix/Logger.h"
#include "platform/kernix/Format.h"
#include "shared/TavLogger.h"

template <class... A>
void DbLogf(Kernix::Service::Logger* logger, int level, const char* fmt, const A&... args)
{
   if (!logger || !logger->IsEnabled(level))
      return;
   if constexpr (sizeof...(A) == 0) {
      logger->Write(level, fmt);
   } else {
      logger->Write(level, Kernix::ASPrint(fmt, args...));
   }
}
