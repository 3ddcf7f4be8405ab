// libdfilt-disk-korvanzcrypt.so: the host's disk-encryption filter, a plug-in
// of the IO-filter library.
//
// Contract the system relies on:
//  - The host installs the plug-in in its plug-in folder; tavd loads it at
//    start-up through the plug-in loader (VandLdr_Load) with the entry
//    symbol korvanzcrypt_DfiltInitDiskFilter and the IO-filter library's API
//    table (GrusLib_GetApi), and unloads it at the orderly stop.
//  - The entry returns 0 when the filter is ready, non-zero when the table is
//    missing or of a version it does not know (only version 1 is known).
//  - Loading it twice is harmless. This stand-in encrypts nothing: no disk of
//    a test host is encrypted.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int korvanzcrypt_DfiltInitDiskFilter(const void* api);

#ifdef __cplusplus
}
#endif
