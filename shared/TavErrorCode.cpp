#include "shared/TavErrorCode.h"

namespace TavErrorCode {
namespace {

struct CodeInfo {
   int32_t code;
   const char* message;
   uint32_t wire; // 0: the code has no wire result
};

// Indexed by code - kFirstCode; the numbers are repeated so a slip shows.
constexpr CodeInfo kCodes[] = {
   {42, "Database object not found", 1},
   {43, "Database schema version mismatch", 0},
   {44, "Database schema needs update", 0},
   {45, "Database operation failed", 0},
   {46, "Database is corrupted", 0},
   {47, "Disk not found", 1},
   {48, "File not found", 1},
   {49, "Disk type was the incorrect type for an operation", 1},
   {50, "File type was the incorrect type for an operation", 1},
   {51, "Disk needs full sync", 6},
   {52, "Instance was aborted", 5},
   {53, "The group was removed or failed-over.", 8},
   {54, "The group was revoked to this client.", 11},
   {55, "The set of disks doesn't match.", 7},
   {56, "No such group", 1},
   {57, "A group with the given ID already exists.", 0},
   {58, "No such host", 0},
   {59, "Connection to remote host is forbidden", 0},
   {60, "A disk with the given ID already exists.", 0},
   {61, "No such replicated disk", 7},
   {62, "Replicated disk still in use.", 0},
   {63, "The replicated disk was unconfigured.", 0},
   {64, "The disk was not unconfigured.", 0},
   {65, "A provided replicated disk spec is invalid.", 0},
   {66, "A provided replication group spec is invalid.", 0},
   {67, "A provided virtual machine spec is invalid.", 0},
   {68, "A provided replication group spec is invalid.", 0},
   {69, "Invalid login", 0},
   {70, "A provided replica group recovery point objective (RPO) is invalid.", 0},
   {71, "Already logged in", 0},
   {72, "No client certificate", 0},
   {73, "Invalid host address", 0},
   {74, "Image already committed.", 0},
   {75, "Image is in the middle of a commit.", 0},
   {76, "Image was not committed or reverted.", 0},
   {77, "Instance has an associated image.", 0},
   {78, "Group has an associated image.", 0},
   {79, "Group has a failover image.", 1},
   {80, "Group is being destroyed.", 0},
   {81, "The image does not belong to this group.", 0},
   {82, "Group image is not the correct type.", 0},
   {83, "Group recovery file and group info mismatch.", 0},
   {84, "Database is corrupted.", 1},
   {85, "Generic storage error.", 1},
   {86, "Storage is locked.", 1},
   {87, "Storage is not found.", 1},
   {88, "Storage was not accessible.", 1},
   {89, "No available host capable of handling disk/file.", 1},
   {90, "Insufficient storage permission.", 1},
   {91, "Insufficient storage space.", 1},
   {92, "File/directory already exists.", 1},
   {93, "A provided ident spec is invalid.", 0},
   {94, "An expected ident spec is missing.", 0},
   {95, "Missing snapshot cookie.", 5},
   {96, "The group does not have any instances.", 0},
   {97, "The group has independent instances.", 0},
   {98, "There is no instance with this key in this group.", 0},
   {99, "The request checksum was invalid.", 9},
   {100, "Error connecting to host.", 1},
   {101, "Task canceled by user.", 0},
   {102, "A provided replica group retention policy is invalid.", 0},
   {103, "Operation cannot be started due to an in-progress task.", 0},
   {104, "Detected corrupt update data.", 1},
   {105, "Disk is too big for host to process.", 1},
   {106, "The managed object cannot be found.", 0},
   {107, "Disks cannot be consolidated if the image is created with snapshot.", 0},
   {108, "Host unable to process request.", 1},
   {109, "A provided replica group image is invalid.", 0},
   {110, "No single host is available for olt copy.", 0},
   {111, "File already exists and is identical.", 12},
   {112, "The provided InstanceQuerySpec is invalid: startTime is newer than endTime.", 0},
   {113,
    "The provided InstanceQuerySpec is invalid: startTime and endTime should be of format \"YYYY-MM-DD HH:MM:SS UTC\".",
    0},
   {114, "The snapshot with the requested identifier already exists.", 1},
   {115, "Snapshots are not supported for images on this datastore.", 0},
   {116, "The failover image cannot be created on UDM style disks.", 0},
   {117, "The method is not implemented", 0},
   {118, "Archival is already configured for this group.", 0},
   {119, "Instance is not valid for the current operation.", 0},
   {120, "Specified disk size is not valid or the current operation", 13},
   {121, "Archival is not configured for this group.", 0},
   {122, "Archival is not configured for this disk.", 0},
   {123, "Invalid offset specified for the instance query.", 0},
   {124, "Invalid limit specified for the instance query.", 0},
   {125, "The operation failed", 1},
   {126, "Encountered an unexpected state transition.", 0},
   {127, "Datastore is in use and cannot be removed", 1},
   {128, "Disk CIDs do not match", 0},
   {129, "Virtual Machine exists at the target datastore path", 0},
   {130, "A provided group server mapping spec is invalid.", 0},
   {131, "The group does not have a server mapping", 8},
   {132, "A brokering request was made to a server-only setup", 14},
   {133, "A server request was made to a broker-only setup", 15},
   {134, "Storage operation is not supported", 1},
   {135, "The provided broker token verfication spec was invalid.", 0},
   {136, "The requested login authorization information type is not supported.", 17},
   {137, "Operation cannot proceed without login.", 1},
   {138, "Operation cannot proceed without Initialize Session command.", 1},
   {139, "Login request is denied.", 18},
   {140, "Broker or host clocks may be out of sync.", 18},
   {141, "Broker is not known to this host.", 18},
   {142, "Broker or host certificates may be out of sync.", 18},
   {143, "A login was requested when the client was already logged in.", 19},
   {144, "Client protocol major version is not supported.", 3},
   {145, "Client protocol minor version is not supported.", 3},
   {146, "Invalid argument", 0},
   {147, "Invalid group identifier", 0},
   {148, "The group already has another owner", 8},
   {149, "A token is invalid or has expired", 0},
   {150, "Attempted operation cannot proceed when links have already been combined", 0},
   {151, "The operation timed out", 0},
   {152, "This server is overloaded, try later.", 0},
   {153, "Too many independent instances.", 1},
   {154, "The operation cannot be performed in the current state.", 0},
   {155, "The remote tunnel destination was not found.", 20},
   {156, "The remote tunnel destination was not available.", 21},
   {157, "The given image for promote is not a test image.", 0},
   {158, "The group already has a promoted instance.", 0},
   {159, "The group does not support promoting instances.", 0},
   {160, "Full sync is required before continuing.", 0},
   {161, "The previous operation has to be canceled before continuing.", 0},
   {162, "A replication error has occurred.", 0},
};

static_assert(sizeof kCodes / sizeof kCodes[0] == kLastCode - kFirstCode + 1);

constexpr bool CodesAreDense()
{
   for (int32_t i = 0; i <= kLastCode - kFirstCode; ++i) {
      if (kCodes[i].code != kFirstCode + i) {
         return false;
      }
   }
   return true;
}
static_assert(CodesAreDense());

const CodeInfo* Find(ErrNum code)
{
   if (code < kFirstCode || code > kLastCode) {
      return nullptr;
   }
   return &kCodes[code - kFirstCode];
}

} // namespace

const char* ToString(ErrNum code)
{
   const CodeInfo* info = Find(code);
   return info != nullptr ? info->message : nullptr;
}

bool ToWireCode(ErrNum code, TavWireProtocolResult& out)
{
   const CodeInfo* info = Find(code);
   if (info == nullptr || info->wire == 0) {
      return false;
   }
   out = static_cast<TavWireProtocolResult>(info->wire);
   return true;
}

} // namespace TavErrorCode
