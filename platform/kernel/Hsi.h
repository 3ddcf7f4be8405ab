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
//  - HSI_Get(node, params, paramsSize, out, outSize) reads one
//    system-information node into out and answers 0, or a non-zero status
//    and leaves out unspecified. A node the stand-in does not offer answers
//    HSI_STATUS_BAD_NODE; an output buffer smaller than the node's record
//    answers HSI_STATUS_BAD_SIZE.
//  - HSI_NODE_hardware_bios_dmiInfo takes no parameters and fills a
//    HSI_BIOS_DMI_INFO_SIZE-byte record whose 16 bytes at
//    HSI_BIOS_DMI_UUID_OFFSET are the machine's BIOS uuid. On this host the
//    uuid is the first line of "<TAVD_HOST_ROOT>/etc/korvan/bios-uuid"
//    (32 hex digits, dashes allowed), so a test gives each host folder its own
//    machine; without that file it is the system's /etc/machine-id. A file
//    that holds no such uuid answers HSI_STATUS_FAILURE.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSI_INTERFACE_VERSION 21

int HvkSyscall_Init(int mode, int flags, int reserved);
int32_t HSI_CheckSig(int version);

enum {
   HSI_STATUS_FAILURE = 1,
   HSI_STATUS_BAD_NODE = 2,
   HSI_STATUS_BAD_SIZE = 3,
};

enum {
   HSI_NODE_hardware_bios_dmiInfo = 0x1001,
};

#define HSI_BIOS_DMI_INFO_SIZE 401
#define HSI_BIOS_DMI_UUID_OFFSET 192

int32_t HSI_Get(uint32_t node, const void* params, uint32_t paramsSize, void* out, uint32_t outSize);

#ifdef __cplusplus
}
#endif
