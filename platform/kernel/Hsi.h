// The hypervisor kernel's system-call and system-information interfaces, as
// the server checks them at start-up.
//
// Contract the system relies on:
//  - HvkSyscall_Init(a, b, c) prepares the kernel system-call interface for
//    this process; it may be called more than once and its result carries no
//    information the server acts on. On this host it also loads the
//    kernel's in-process drivers (QmrDriver.h) when the host's device folder
//    "<TAVD_HOST_ROOT>/kvol/devices" exists; without that folder no driver
//    is there, as on a host without them.
//  - HSI_CheckSig(version) answers 0 when the running kernel offers the
//    system-information interface of that version, else a non-zero
//    HVK_ReturnStatus whose text HVK_ReturnStatusToString gives. This
//    stand-in offers version HSI_INTERFACE_VERSION only.
//  - Both are safe to call from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSI_INTERFACE_VERSION 21

int HvkSyscall_Init(int mode, int flags, int reserved);
int32_t HSI_CheckSig(int version);

#ifdef __cplusplus
}
#endif
