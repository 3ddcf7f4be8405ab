// Moxa: conversions of the platform's packed UUID text, the form in which
// the kernel reports virtual-machine instance UUIDs: 16 bytes as hexadecimal
// pairs, separated by blanks, with a '-' after the eighth byte
// ("42 1c 3a 5e 00 11 22 33-44 55 66 77 88 99 aa bb"). Separators are
// optional on input; exactly 32 hexadecimal digits are required.
// All functions are pure and safe from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns 1 and fills bin, or 0 (bin untouched) for text not of that form.
int Moxa_ConvertPackedToBin(const char* packed, uint8_t bin[16]);

// Writes the canonical text ("421c3a5e-0011-2233-4455-66778899aabb", 36
// characters and a NUL) of a packed UUID. Returns 0 for bad input.
int Moxa_PackText(const char* packed, char out[37]);

// The packed form of 16 bytes (47 characters and a NUL).
void Moxa_BinToPacked(const uint8_t bin[16], char out[48]);

#ifdef __cplusplus
}
#endif
