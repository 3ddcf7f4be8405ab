/*
 * Implements the atomic count that decides when an object is destroyed, and the default text form
 * of an object.
 */
#include "platform/kernix/Object.h"

#include "platform/kernix/Exception.h"

#include <cstdio>
#include <typeinfo>

namespace Kernix {

// typeid on *this yields the most derived type, so a subclass gets its own name without overriding
// this.
std::string Object::ToString() const
{
   char buf[64];
   std::snprintf(buf, sizeof buf, "@%p", static_cast<const void*>(this));
   return std::string(Demangle(typeid(*this).name())) + buf;
}

void ObjectImpl::IncRef()
{
   if (_refCount.fetch_add(1, std::memory_order_relaxed) == 0) {
      FirstIncRef();
   }
}

void ObjectImpl::DecRef()
{
   int32_t left = _refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
   if (left == 0) {
      FinalDecRef();
   } else if (left < 0) {
      Panic("Reference count of %s dropped below zero", typeid(*this).name());
   }
}

bool ObjectImpl::TryIncRef() noexcept
{
   int32_t n = _refCount.load(std::memory_order_acquire);
   // A failed exchange reloads n, so the loop retries with the current count and stops once it
   // reaches 0.
   while (n > 0) {
      if (_refCount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel))
         return true;
   }
   return false;
}

std::string ObjectImpl::ToString() const { return Object::ToString(); }

void ObjectImpl::FinalDecRef() { delete this; }

} // namespace Kernix
