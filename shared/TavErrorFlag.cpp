/*
 * Turns an error flag's number into its fixed text.
 */
#include "shared/TavErrorFlag.h"

namespace TavErrorFlag {

const char* ToString(FlagNum flag)
{
   // Entries follow the enum's numbers without gaps: Retriable is 4, so index 3 gives "retriable".
   // A new flag needs its name at the same position.
   static const char* const kNames[] = {
      "on-disk-open",    "olt-error",           "unrecoverable-parvlib-error",
      "retriable",       "disk-needs-fullsync", "pick-new-host",
      "already-retried", "do-not-report",       "no-wire-log",
      "olt-no-memory",   "parvlib-error",       "truslib-error",
      "nepio-error",     "group-reinit",        "on-sync-start",
   };
   if (flag < OnDiskOpen || flag > OnSyncStart) {
      return nullptr;
   }
   return kNames[flag - OnDiskOpen];
}

} // namespace TavErrorFlag
