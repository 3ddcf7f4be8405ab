// The root of every value the managed-object runtime handles: boxed
// primitives, arrays, data objects, faults and managed-object references.
//
// Contract the system relies on:
//  - Values are reference counted (Kernix::ObjectImpl); a value handed out by
//    a factory or by _Clone has a count of 0 and the caller takes the first
//    reference. Counts change atomically, so a value may be released on any
//    thread; the contents of a value are not synchronised.
//  - _Clone is deep: nested values are cloned through their own _Clone and
//    keep their dynamic class. Managed-object references are the one
//    exception: MoRef::_Clone returns the same object.
//  - _IsEqual and _DiffProperties may assume that the other value has the
//    same dynamic class as this one. Callers that cannot promise it go
//    through AreEqualAnysInt / DiffAnyPropertiesInt (Compare.h), which check
//    the classes first.
#pragma once

#include <string>
#include <typeinfo>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Object.h"

namespace Zulat {

class Type;
class PropertyDiffSet;

class Any : public Kernix::ObjectImpl {
public:
   Any() = default;
   Any(const Any&) = default;
   Any& operator=(const Any&) = delete;

   // A readable text form of the value (FormatObject with default options).
   std::string ToString() const override;
   // The runtime type of the value. Never null once the value's type is
   // registered.
   virtual Type* _GetType() const = 0;
   // A new value equal to this one, count 0.
   virtual Any* _Clone() const = 0;
   // REQUIRES: other has the same dynamic class as this value.
   // With onlySet, members that other leaves unset are not compared.
   virtual bool _IsEqual(const Any* other, bool onlySet) const = 0;
   // REQUIRES: other has the same dynamic class as this value.
   // Appends the paths (prefix + ".member"...) that differ; a value without
   // members appends prefix itself when it differs.
   virtual void _DiffProperties(const Any* other, const std::string& prefix, PropertyDiffSet& diffs) const;

protected:
   ~Any() override = default;
};

// Narrows a value to class T. Throws Kernix::TypeMismatchException (expected
// class first) when the value is of another class; a null value narrows to
// null.
template <class T, class V>
T* Narrow(V* value)
{
   if (value == nullptr)
      return nullptr;
   T* t = dynamic_cast<T*>(value);
   if (t == nullptr)
      Kernix::ThrowTypeMismatchException(typeid(T), typeid(*value));
   return t;
}

template <class T, class V>
const T* Narrow(const V* value)
{
   if (value == nullptr)
      return nullptr;
   const T* t = dynamic_cast<const T*>(value);
   if (t == nullptr)
      Kernix::ThrowTypeMismatchException(typeid(T), typeid(*value));
   return t;
}

} // namespace Zulat
