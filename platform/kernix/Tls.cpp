/*
 * Wraps pthread thread-specific data behind integer keys, which every later call shifts back down
 * by one. Key 0 is ignored on release, reads as nullptr and is refused on set.
 */
#include "platform/kernix/Tls.h"

#include "platform/kernix/Exception.h"

#include <pthread.h>

namespace Kernix::System {

// A key is the pthread key plus one, so that 0 never names a key.
TlsKey ReserveTlsKey()
{
   pthread_key_t k;
   int rc = pthread_key_create(&k, nullptr);
   // The pthread calls return the error number and do not set errno, so rc itself goes into the
   // exception.
   if (rc != 0)
      throw SystemException(rc, "Cannot reserve a thread-local key");
   return static_cast<TlsKey>(k) + 1;
}

void ReleaseTlsKey(TlsKey key)
{
   if (key != 0)
      pthread_key_delete(static_cast<pthread_key_t>(key - 1));
}

void* GetTlsValue(TlsKey key) { return key ? pthread_getspecific(static_cast<pthread_key_t>(key - 1)) : nullptr; }

void SetTlsValue(TlsKey key, void* value)
{
   if (key == 0)
      throw InvalidArgumentException("Thread-local key 0 is not a key");
   int rc = pthread_setspecific(static_cast<pthread_key_t>(key - 1), value);
   if (rc != 0)
      throw SystemException(rc, "Cannot set a thread-local value");
}

} // namespace Kernix::System
