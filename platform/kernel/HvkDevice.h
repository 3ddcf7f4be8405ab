// HvkDevice: kernel device nodes of the hypervisor kernel's drivers, as the
// server reaches them: the kernel call that makes a device node of a driver's
// device class (1212), and the system ioctl on a driver's control node.
//
// On this host the drivers are in-process fakes (QmrDriver.h). A driver
// registers its device class and its control node here; the server's calls
// are routed to it.
//
// Contract the system relies on:
//  - Hvk_MakeDevice hands the request, unchanged, to the driver of the class;
//    the layout of the request is the driver's. A class without a driver
//    fails with kHvkNotFound.
//  - Hvk_DeviceIoctl on a descriptor opened on a registered control node
//    reaches that node's driver; on any other descriptor it is the system
//    ioctl. The descriptor is matched by the file it is open on (device and
//    inode), so any open of the node's path reaches the driver.
//  - The driver's callbacks run on the caller's thread, without a lock of
//    this layer held.
//  - All functions are safe on any thread. A registration replaces an
//    earlier one of the same class or path; a driver stays registered for
//    the life of the process.
#pragma once

#include <stdint.h>

#include "platform/liberrors/LibErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

// Call 1212. errnoOut gets the negated errno of a system failure, else 0.
HVK_ReturnStatus Hvk_MakeDevice(const char* deviceClass, const void* request, uint32_t length, int32_t* errnoOut);

// The system ioctl: 0, or -1 with errno set.
int Hvk_DeviceIoctl(int fd, unsigned long command, void* argument);

// For the drivers of this host.
typedef HVK_ReturnStatus (*Hvk_MakeDeviceFn)(void* ctx, const void* request, uint32_t length, int32_t* errnoOut);
// Returns 0, or -1 with errno set, as the system ioctl does.
typedef int (*Hvk_ControlIoctlFn)(void* ctx, unsigned long command, void* argument);

void Hvk_RegisterDeviceClass(const char* deviceClass, Hvk_MakeDeviceFn fn, void* ctx);
// Creates the control node's file at path (its folder must exist) and routes
// ioctls on it to fn. Returns 0 or an errno value; nothing is registered on
// failure.
int Hvk_RegisterControlNode(const char* path, Hvk_ControlIoctlFn fn, void* ctx);

#ifdef __cplusplus
}
#endif
