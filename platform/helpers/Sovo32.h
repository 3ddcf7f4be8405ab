// Sovo32: the CRC-32 of the platform's general helper library.
//
// Both ends of the replication wire protocol checksum their frames with this
// routine, so the variant is fixed here once: CRC-32C (Castagnoli, reflected
// polynomial 0x82F63B78), the one the processor's crc32 instruction computes.
// "123456789" gives 0xE3069283.
//
// The running value chains: Sovo32_Compute(Sovo32_Compute(0, a), b) equals
// Sovo32_Compute(0, a followed by b). Start a new checksum with seed 0.
//
// Thread safety: every function may be called from any thread at any time;
// Sovo32_Init only chooses the implementation and may run concurrently with
// Sovo32_Compute (both implementations give the same result).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Picks the hardware implementation when the processor has it. Idempotent.
void Sovo32_Init(void);

// True when the processor's crc32 instruction is used.
int Sovo32_HasCrc32Instruction(void);

// Continues the CRC of `seed` over len bytes at data.
// REQUIRES: data points to len readable bytes (data may be null when len is 0).
uint32_t Sovo32_Compute(uint32_t seed, const void* data, size_t len);

// The same CRC by table look-up, whatever the processor has. For tests and
// benchmarks that compare the two paths.
uint32_t Sovo32_ComputeSoftware(uint32_t seed, const void* data, size_t len);

#ifdef __cplusplus
}
#endif
