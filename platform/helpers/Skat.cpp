#include "platform/helpers/Skat.h"

#include <cstring>

extern "C" {

size_t Skat_WriteIovToBuf(const struct iovec* iov, int iovCount, void* buf, size_t len)
{
   auto* out = static_cast<char*>(buf);
   size_t done = 0;
   for (int i = 0; i < iovCount && done < len; ++i) {
      size_t n = iov[i].iov_len < len - done ? iov[i].iov_len : len - done;
      if (n)
         std::memcpy(out + done, iov[i].iov_base, n);
      done += n;
   }
   return done;
}

size_t Skat_WriteBufToIov(const void* buf, size_t len, const struct iovec* iov, int iovCount)
{
   auto* in = static_cast<const char*>(buf);
   size_t done = 0;
   for (int i = 0; i < iovCount && done < len; ++i) {
      size_t n = iov[i].iov_len < len - done ? iov[i].iov_len : len - done;
      if (n)
         std::memcpy(iov[i].iov_base, in + done, n);
      done += n;
   }
   return done;
}

size_t Skat_IovLength(const struct iovec* iov, int iovCount)
{
   size_t n = 0;
   for (int i = 0; i < iovCount; ++i)
      n += iov[i].iov_len;
   return n;
}

} // extern "C"
