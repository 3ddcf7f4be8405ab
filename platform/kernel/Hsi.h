// The hypervisor kernel's system-call and system-information interfaces, as
// the server checks them at start-up.
//
// Contract the system relies on:
//  - HvkSyscall_Init(a, b, c) prepares the kernel system-call interface for
//    this process; it may be called more than once and its result carries no
//    information the server acts on. On this host it also loads the
//    kernel's in-process drivers (QmrDriver.h, TavFilter.h) when the host's device folder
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
//
// Parameter lists and the host firewall:
//  - HSI_ParamListCreate(kind, capacity) makes an empty list (kind 1: a list
//    of instance names, kind 0: a list of parameters) that takes at most
//    capacity entries; NULL when it cannot be made (a capacity of 0 or
//    less). An entry added beyond the capacity fails with HSI_STATUS_LIMIT
//    and leaves the list as it was. The creator frees a list with
//    HSI_ParamListDestroy (NULL is ignored); a list handed out by
//    HSI_GetInstanceListAlloc is freed the same way.
//  - HSI_Set(node, instances, params, 0, 0) runs one command on a node;
//    HSI_GetInstanceListAlloc(node, args, &list) hands out a new list of the
//    node's instances. For a node that takes an argument list, HSI_Get's
//    params is that HSI_ParamList (paramsSize is not read). On failure
//    nothing changes, out is left as it was and no list is handed out. An
//    unknown node answers HSI_STATUS_BAD_NODE, a list of the wrong shape
//    HSI_STATUS_BAD_PARAM.
//  - The host firewall (KexFirewall.h) is the instance "kexfw" of the
//    firewall nodes below: the command node runs "add", "enable" and
//    "remove" of a ruleset and "addRule"/"removeRule" of a rule; a missing
//    ruleset or rule answers HSI_STATUS_NOT_FOUND, one that is already there
//    HSI_STATUS_EXISTS. The ruleset node fills a
//    HSI_FIREWALL_RULESET_RECORD_SIZE-byte record (the NUL-terminated name
//    at 0, the enabled flag at byte 132), all zero for a ruleset that does
//    not exist; the rules node lists the names of the ruleset's rules
//    (HSI_STATUS_NOT_FOUND for a ruleset that does not exist). The firewall's state is the host's, not the
//    process's: it outlives the process that changed it and every process
//    of the host sees the same rulesets.
//  - Running virtual machines: HSI_NODE_vm_list takes no parameters and
//    fills a record of a 32-bit count followed by that many 32-bit world
//    ids (HSI_STATUS_BAD_SIZE when they do not fit); HSI_NODE_vm_monitorGroup
//    takes a 32-bit world id as params and fills a
//    HSI_VM_MONITOR_GROUP_RECORD_SIZE-byte record whose NUL-terminated text
//    at HSI_VM_MONITOR_GROUP_UUID_OFFSET is the machine's packed instance
//    uuid (HSI_STATUS_NOT_FOUND for a world that does not run). On this
//    host the machines are the lines "<world id> <packed uuid>" of
//    "<TAVD_HOST_ROOT>/kvol/vms"; without that file none runs.
//  - All calls are safe from any thread; one list is used by one thread at
//    a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSI_INTERFACE_VERSION 21

int HvkSyscall_Init(int mode, int flags, int reserved);
int32_t HSI_CheckSig(int version);

enum {
   HSI_STATUS_OK = 0,
   HSI_STATUS_FAILURE = 1,
   HSI_STATUS_BAD_NODE = 2,
   HSI_STATUS_BAD_SIZE = 3,
   HSI_STATUS_NOT_FOUND = 0xbad0003,
   HSI_STATUS_EXISTS = 0xbad0005,
   HSI_STATUS_LIMIT = 0xbad0006,
   HSI_STATUS_BAD_PARAM = 0xbad0008,
};

enum {
   HSI_NODE_hardware_bios_dmiInfo = 0x1001,
   HSI_NODE_firewall_command = 5006,
   HSI_NODE_firewall_ruleset = 5008,
   HSI_NODE_firewall_ruleset_rules = 5013,
   HSI_NODE_vm_list = 7001,
   HSI_NODE_vm_monitorGroup = 7002,
};

#define HSI_VM_MONITOR_GROUP_RECORD_SIZE 3396
#define HSI_VM_MONITOR_GROUP_UUID_OFFSET 64

#define HSI_FIREWALL_RULESET_RECORD_SIZE 135
#define HSI_FIREWALL_RULESET_ENABLED_OFFSET 132

typedef struct HSI_ParamList HSI_ParamList;

HSI_ParamList* HSI_ParamListCreate(int kind, int capacity);
int32_t HSI_ParamListAddString(HSI_ParamList* list, const char* value);
int32_t HSI_ParamListAddInt(HSI_ParamList* list, int64_t value);
void HSI_ParamListDestroy(HSI_ParamList* list);
uint32_t HSI_ParamListUsedCount(const HSI_ParamList* list);

int32_t HSI_Set(uint32_t node, HSI_ParamList* instances, HSI_ParamList* params, int reserved1, int reserved2);
int32_t HSI_GetInstanceListAlloc(uint32_t node, HSI_ParamList* args, HSI_ParamList** out);

#define HSI_BIOS_DMI_INFO_SIZE 401
#define HSI_BIOS_DMI_UUID_OFFSET 192

int32_t HSI_Get(uint32_t node, const void* params, uint32_t paramsSize, void* out, uint32_t outSize);

#ifdef __cplusplus
}
#endif
