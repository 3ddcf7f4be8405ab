// An allocator for buffers that hold credentials or certificates: memory is
// zero-filled when allocated and wiped before it is given back, so released
// heap blocks keep nothing of what the buffer held.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/crypto.h>

namespace TavShared {

template <class T>
struct SecAlloc {
   using value_type = T;

   SecAlloc() noexcept = default;
   template <class U>
   SecAlloc(const SecAlloc<U>&) noexcept
   {}

   T* allocate(std::size_t n)
   {
      void* p = ::operator new(n * sizeof(T));
      std::memset(p, 0, n * sizeof(T));
      return static_cast<T*>(p);
   }
   void deallocate(T* p, std::size_t n) noexcept
   {
      OPENSSL_cleanse(p, n * sizeof(T));
      ::operator delete(p);
   }
   template <class U>
   bool operator==(const SecAlloc<U>&) const noexcept
   {
      return true;
   }
};

using SecureBytes = std::vector<unsigned char, SecAlloc<unsigned char>>;

} // namespace TavShared
