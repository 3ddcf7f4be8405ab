// Hvk: the hypervisor kernel's event channels, as the server reaches them
// through the kernel's own calls (register a named channel: 1254; receive
// one message: 1041).
//
// Contract the system relies on:
//  - A registered channel has a descriptor that polls readable while at
//    least one message waits. Messages of one channel are received in the
//    order they were posted, each once, with their type, up to 512 data
//    bytes and the data length the poster gave.
//  - Receiving from an empty channel returns kHvkNoMessage (0xbad0002) and
//    changes nothing.
//  - A channel holds at most numBuffers messages; a post to a full channel
//    is refused with kHvkNoResources and the message is lost (as the kernel
//    drops events when its buffers are exhausted).
//  - Registering a name again replaces the channel: messages still waiting
//    on the old one are dropped; its descriptor then polls readable and a
//    receive on it fails with kHvkBadParam, as for a channel the kernel no
//    longer knows.
//  - A post never raises a signal in the poster, also when the listener
//    has closed its descriptor.
//  - Hvk_PostMessage stands for the kernel modules (the mirror driver) that
//    post on a channel; it may be called from any thread.
//  - All functions are safe on any thread.
#pragma once

#include <stdint.h>

#include "platform/liberrors/LibErrors.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   kHvkOk = 0,
   kHvkNoMessage = 0x0bad0002,
   kHvkNotFound = 0x0bad0001,
   kHvkNoResources = 0x0bad0004,
   kHvkBadParam = 0x0bad0005,
};

enum { kHvkMaxMessageData = 512 };

// Call 1254. On success *fd is the channel's descriptor (owned by the
// caller, who closes it to stop listening). errnoOut gets the negated errno
// of a system failure, else 0.
HVK_ReturnStatus Hvk_RegisterChannel(const char* name, uint32_t flags, uint32_t numBuffers, uint32_t bufferSize,
                                     int32_t* fd, int32_t* errnoOut);

// Call 1041. header[1] receives the event type; *dataLength is the room in
// data on entry (at most 512 bytes are used) and the message's length on
// return. REQUIRES: fd was returned by Hvk_RegisterChannel.
HVK_ReturnStatus Hvk_ReceiveMessage(int32_t fd, uint32_t header[3], uint8_t* data, uint32_t* dataLength,
                                    int32_t* errnoOut);

// Posts a message on a registered channel: kHvkNotFound when no channel has
// that name, kHvkBadParam when length exceeds 512.
HVK_ReturnStatus Hvk_PostMessage(const char* channel, uint32_t type, const void* data, uint32_t length);

#ifdef __cplusplus
}
#endif
