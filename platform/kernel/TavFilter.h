// TavFilter: the kernel's replication filter as the server reaches it
// through its character device "<devices>/char/qscsi-filters/tav_filter"
// (HvkDevice.h: open the node read-write, Hvk_DeviceIoctl with
// TAV_FILTER_IOCTL).
//
// The ioctl's argument is a 16-byte block: a 32-bit operation code, a 32-bit
// status the filter writes (0 for success) and the 64-bit address of the
// operation's parameter area. Operation TAV_FILTER_OP_EXTENT_SIZE takes a
// 12-byte area: the 64-bit disk length in bytes (input), then the 32-bit
// extent size in bytes the filter tracks changes in for a disk of that
// length (output).
//
// Contract the system relies on:
//  - The ioctl itself succeeds for any block; the result is in the status.
//    An operation the filter does not know answers a non-zero status and
//    leaves the area as it was.
//  - On this host the extent size is the smallest power of two of at least
//    64 KiB that covers the disk in at most 16,384 extents; a test may fix
//    the answer (TavFilter_SetExtentSizeForTest), including 0 and a status.
//  - TavFilter_Load makes the node below devicesDir; loading twice is
//    harmless. HvkSyscall_Init loads it with the other in-process drivers.
//  - Safe for concurrent use.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAV_FILTER_IOCTL 4002u
#define TAV_FILTER_OP_EXTENT_SIZE 27u
#define TAV_FILTER_NODE "char/qscsi-filters/tav_filter"

// 0 or an errno value.
int TavFilter_Load(const char* devicesDir);
// extentSize answered for every length with status; status 0 and a
// negative extentSize bring back the host's own rule.
void TavFilter_SetExtentSizeForTest(int64_t extentSize, int32_t status);
// Extent-size requests answered since the process started.
uint32_t TavFilter_RequestCount(void);

#ifdef __cplusplus
}
#endif
