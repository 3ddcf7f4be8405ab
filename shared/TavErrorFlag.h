// Flags attached to an error. They steer retries, host picking, full syncs
// and reporting in the subsystems that set and test them; here they only
// have names. The numbers are stored in serialised errors: never renumber.
#pragma once

#include <cstdint>

namespace TavErrorFlag {

enum FlagNum : int32_t {
   OnDiskOpen = 1,
   OltError = 2,
   UnrecoverableParvLibError = 3,
   Retriable = 4,
   DiskNeedsFullSync = 5,
   PickNewHost = 6,
   AlreadyRetried = 7,
   DoNotReport = 8,
   NoWireLog = 9,
   OltNoMemory = 10,
   ParvLibError = 11,
   TrusLibError = 12,
   NepIOError = 13,
   GroupReinit = 14,
   OnSyncStart = 15,
};

// The flag's name ("retriable", ...); null for a number that is no flag.
const char* ToString(FlagNum flag);

} // namespace TavErrorFlag
