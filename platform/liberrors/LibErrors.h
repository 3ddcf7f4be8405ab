// Error codes and error texts of the platform's C libraries: the virtual-disk
// library (ParvLib), the object library (TrusLib), the file-IO library
// (NepIO), the network file copy library (Olt), the data-protection transport
// (UqTransport) and the hypervisor kernel (HVK).
//
// Contract the system relies on:
//  - Every text function returns a static, NUL-terminated text for any value,
//    known or not (unknown values get a generic text naming the number); none
//    of them fails, allocates on the caller's behalf or keeps state, so all
//    may be called from any thread.
//  - The numbers are the values the libraries return; the error model maps
//    them by value onto its own codes and flags.
//  - TrusLib_GetErrorType and Olt_ErrExType only read fields packed into the
//    code: a TrusLib code carries its type in bits 0..15 and the wrapped
//    library value in bits 16..47; an extended Olt code carries its type in
//    bits 56..63 and the wrapped library value in bits 0..55.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t HVK_ReturnStatus;
typedef uint32_t NepIOResult;
typedef int32_t OltErrorCode;

const char* UqTransport_StatusToString(int status);
const char* HVK_ReturnStatusToString(HVK_ReturnStatus status);

const char* TrusLib_Err2String(uint64_t code);
// 2: wraps a NepIO result, 4: wraps an errno; other values are the object
// library's own.
uint32_t TrusLib_GetErrorType(uint64_t code);

const char* ParvLib_Err2String(uint32_t code);

const char* NepIO_ErrorEnglish(NepIOResult result);

const char* Olt_ErrCodeToString(OltErrorCode code);
const char* Olt_ErrExToString(uint64_t extended);
// 0: none, 1: wraps a ParvLib error, 2: a TrusLib error, 3: a NepIO result.
uint32_t Olt_ErrExType(uint64_t extended);
uint32_t Olt_OltErrExToParvLibErr(uint64_t extended);
uint64_t Olt_OltErrExToTrusLibErr(uint64_t extended);
NepIOResult Olt_OltErrExToFileErr(uint64_t extended);

} // extern "C"
