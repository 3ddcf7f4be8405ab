// File-system attributes of a datastore volume, from the platform's file
// library.
//
// Contract the system relies on:
//  - Nep_GetKVOLAttributes(path, &rec) returns 0 and a new record in *rec for
//    any path on a mounted volume; the caller releases it with free(). On
//    failure it returns a negative number, sets errno and leaves *rec alone.
//  - The file-system type is a NUL-terminated text starting at the record's
//    second byte (offset 1); every NFS version's text begins with "NFS".
//  - Reentrant: may be called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Nep_KVOLAttributes {
  uint8_t version;
  char fsType[31];
  uint64_t blockSize;
  uint64_t totalBytes;
  uint64_t freeBytes;
} Nep_KVOLAttributes;

int Nep_GetKVOLAttributes(const char* path, Nep_KVOLAttributes** rec);

#ifdef __cplusplus
}
#endif
