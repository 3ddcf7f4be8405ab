#include "platform/kvolattr/KvolAttributes.h"

#include <sys/statfs.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr long kNfsMagic = 0x6969;
}

extern "C" int Nep_GetKVOLAttributes(const char* path, Nep_KVOLAttributes** rec) {
  if (path == nullptr || rec == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statfs st;
  if (statfs(path, &st) != 0) {
    return -1;
  }
  auto* r = static_cast<Nep_KVOLAttributes*>(std::calloc(1, sizeof(Nep_KVOLAttributes)));
  if (r == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  r->version = 1;
  std::strncpy(r->fsType, st.f_type == kNfsMagic ? "NFS" : "LOCAL", sizeof r->fsType - 1);
  r->blockSize = static_cast<uint64_t>(st.f_bsize);
  r->totalBytes = static_cast<uint64_t>(st.f_blocks) * r->blockSize;
  r->freeBytes = static_cast<uint64_t>(st.f_bavail) * r->blockSize;
  *rec = r;
  return 0;
}
