/*
 * Turns numeric error codes of several libraries into fixed English texts and takes packed
 * extended error values apart. The string functions reduce a code to the part their table is keyed
 * by and pass it to Lookup, which falls back to a text naming the library. The results are string
 * literals, so callers must not free or modify them.
 */
#include "platform/liberrors/LibErrors.h"

#include <cstdio>

namespace {

struct Entry {
   uint64_t code;
   const char* text;
};

// Scans from the start and returns the first match, so a duplicated code would hide the later
// entry. The array is taken by reference to let the compiler supply its size.
template <size_t N>
const char* Lookup(const Entry (&table)[N], uint64_t code, const char* unknown)
{
   for (const Entry& e : table) {
      if (e.code == code) {
         return e.text;
      }
   }
   return unknown;
}

// Keys must stay at or below 255, because ParvLib_Err2String looks up the low byte only.
constexpr Entry kParvLib[] = {
   {0, "The operation completed successfully"},
   {1, "One of the parameters supplied is invalid"},
   {2, "An unknown error occurred"},
   {8, "A file access error occurred on the host or guest operating system"},
   {9, "A system error occurred"},
   {13, "There is not enough space on the disk"},
   {16, "Insufficient permissions"},
   {18, "The specified disk is corrupted"},
   {22, "The disk descriptor file is corrupted"},
   {24, "The operation is not supported"},
   {25, "The specified disk or file does not exist"},
   {33, "The operation was canceled by the user"},
   {38, "Insufficient permissions to access the disk"},
   {43, "The disk's parent is not accessible"},
   {67, "The disk's metadata is corrupted"},
   {70, "The disk is read-only"},
   {75, "An object library error occurred"},
};

constexpr Entry kNepIO[] = {
   {0, "Success"},
   {1, "Generic error"},
   {2, "Operation canceled"},
   {3, "Invalid argument"},
   {4, "File is locked"},
   {5, "File is busy"},
   {6, "File not found"},
   {7, "Permission denied"},
   {8, "Read-only file system"},
   {9, "File already exists"},
   {10, "No space left on device"},
   {11, "Disk quota exceeded"},
   {12, "File too large"},
};

// Codes 10 and 15 have no entry and therefore give the fallback text.
constexpr Entry kOlt[] = {
   {0, "Success"},
   {1, "Generic failure"},
   {2, "Invalid argument"},
   {3, "Connection failed"},
   {4, "Protocol error"},
   {5, "Out of memory"},
   {6, "Operation canceled"},
   {7, "Timed out"},
   {8, "Remote host is busy"},
   {9, "Connection lost"},
   {11, "Permission denied"},
   {12, "Remote host cannot process the request"},
   {13, "File is locked"},
   {14, "No space left on device"},
   {16, "File not found"},
};

constexpr Entry kUq[] = {
   {0, "Success"},
   {1, "Generic failure"},
   {2, "Invalid argument"},
   {3, "Not connected"},
   {4, "Timed out"},
   {5, "Canceled"},
   {6, "Snapshot not found"},
   {7, "Out of memory"},
   {16, "Busy"},
   {17, "Provider already registered"},
};

// Covers two number ranges that share some texts: both 3 and 0xbad0003 read "Not found", so the
// text alone does not identify the code.
constexpr Entry kHvk[] = {
   {0, "Success"},
   {1, "Failure"},
   {2, "Would block"},
   {3, "Not found"},
   {4, "Busy"},
   {5, "Out of memory"},
   {6, "Limit exceeded"},
   {7, "Not supported"},
   {8, "Bad parameter"},
   {9, "No permission"},
   {10, "Timeout"},
   {0xbad0003, "Not found"},
   {0xbad0005, "Already exists"},
   {0xbad0006, "Limit exceeded"},
   {0xbad0008, "Bad parameter"},
};

constexpr Entry kTrus[] = {
   {0, "Success"},        {1, "Generic object store failure"},
   {2, "File-IO error"},  {3, "Object not found"},
   {4, "System error"},   {5, "Object is locked"},
   {7, "Not supported"},  {8, "Bad parameter"},
   {9, "Invalid handle"},
};

} // namespace

extern "C" {

const char* UqTransport_StatusToString(int status)
{
   // Going through uint32_t prevents sign extension to 64 bits: a status of -1 is looked up as
   // 0xffffffff and gets the fallback.
   return Lookup(kUq, static_cast<uint64_t>(static_cast<uint32_t>(status)), "Unknown transport status");
}

const char* HVK_ReturnStatusToString(HVK_ReturnStatus status)
{
   return Lookup(kHvk, static_cast<uint64_t>(static_cast<uint32_t>(status)), "Unknown kernel status");
}

// Only the low 16 bits hold the type, so 0x50003 yields 3, "Object not found"; the higher bits are
// dropped.
uint32_t TrusLib_GetErrorType(uint64_t code) { return static_cast<uint32_t>(code & 0xffff); }

const char* TrusLib_Err2String(uint64_t code)
{
   return Lookup(kTrus, TrusLib_GetErrorType(code), "Unknown object library error");
}

const char* ParvLib_Err2String(uint32_t code)
{
   // Bits above the low byte are ignored: 0x1000d is looked up as 13, the text for a full disk.
   return Lookup(kParvLib, code & 0xff, "Unknown virtual disk library error");
}

const char* NepIO_ErrorEnglish(NepIOResult result) { return Lookup(kNepIO, result, "Unknown file IO error"); }

const char* Olt_ErrCodeToString(OltErrorCode code)
{
   return Lookup(kOlt, static_cast<uint64_t>(static_cast<uint32_t>(code)), "Unknown file copy error");
}

// The top byte says which library the error came from and the lower 56 bits carry its code. For
// 0x0200000000000005 the type is 2, an object library error, with code 5, "Object is locked".
uint32_t Olt_ErrExType(uint64_t extended) { return static_cast<uint32_t>(extended >> 56); }

const char* Olt_ErrExToString(uint64_t extended)
{
   switch (Olt_ErrExType(extended)) {
      case 0: return "no extended error";
      case 1: return "virtual disk library error";
      case 2: return "object library error";
      case 3: return "file IO error";
      default: return "unknown extended error";
   }
}

// Does not check the type byte, and neither do the two functions below, so callers should consult
// Olt_ErrExType first to pick the matching one.
uint32_t Olt_OltErrExToParvLibErr(uint64_t extended) { return static_cast<uint32_t>(extended & 0xffffffffULL); }

// Keeps all 56 payload bits, not just the 16 that TrusLib_GetErrorType uses, so the additional
// detail survives.
uint64_t Olt_OltErrExToTrusLibErr(uint64_t extended) { return extended & ((1ULL << 56) - 1); }

NepIOResult Olt_OltErrExToFileErr(uint64_t extended) { return static_cast<NepIOResult>(extended & 0xffffffffULL); }

} // extern "C"
