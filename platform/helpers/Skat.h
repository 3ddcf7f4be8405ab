// Skat: scatter/gather copies between an iovec array and a flat buffer.
//
// Both copy at most len bytes and stop early when the iovecs hold fewer;
// they return the number of bytes copied. Not synchronised: the caller owns
// the memory involved.
#pragma once

#include <stddef.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gathers the iovecs, in order, into buf.
size_t Skat_WriteIovToBuf(const struct iovec* iov, int iovCount, void* buf, size_t len);

// Scatters buf, in order, into the iovecs.
size_t Skat_WriteBufToIov(const void* buf, size_t len, const struct iovec* iov, int iovCount);

// Total length of the iovecs.
size_t Skat_IovLength(const struct iovec* iov, int iovCount);

#ifdef __cplusplus
}
#endif
