// The platform's crypto-hash functions.
//
// Contract the system relies on:
//  - Vesh_SHA512() returns the process-wide descriptor of standard SHA-512
//    (FIPS 180-4); it is never null and never released.
//  - VeshState_Create starts an incremental hash and returns its state, or
//    null when no state can be made. A state belongs to one thread at a time.
//  - VeshState_Process feeds n bytes (n may be 0); VeshState_Finish writes
//    the digest (64 bytes for SHA-512) and releases the state, which must
//    not be used again. VeshState_Destroy releases an unfinished state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Vesh_HashDesc Vesh_HashDesc;
typedef struct VeshState VeshState;

const Vesh_HashDesc* Vesh_SHA512(void);
size_t Vesh_DigestSize(const Vesh_HashDesc* desc);

VeshState* VeshState_Create(const Vesh_HashDesc* desc);
void VeshState_Process(VeshState* state, const void* data, size_t n);
void VeshState_Finish(VeshState* state, uint8_t* digest);
void VeshState_Destroy(VeshState* state);

#ifdef __cplusplus
}
#endif
