// Argument and result conversions of the generated stubs and invoke
// functions, stated once.
//
// Server side (Arg, Reply): a remote caller controls the argument vector,
// so every conversion checks it: a vector of the wrong length, a null
// element for a required parameter or an index past the interface's last
// member answers Fault::InvalidArgument (naming the parameter); an element
// of the wrong class answers the type mismatch. Nothing is read past the
// vector.
//
// Client side (Box, Out): arguments are boxed without copying objects;
// replies of the wrong class raise the type mismatch and leave the caller's
// out-parameter unchanged; a missing reply for a required by-value result
// (which a well-behaved server never sends) raises the type mismatch too.
#pragma once

#include <string>
#include <vector>

#include "platform/kernix/Optional.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/Fault.h"
#include "platform/zulat/Primitive.h"

namespace Zulat {

using ArgVector = std::vector<Kernix::Ref<Any>>;

[[noreturn]] void ThrowInvalidArgument(const std::string& path);

namespace Arg {
// REQUIRES nothing: checks the vector's length against the declared count.
void CheckCount(const ArgVector& args, size_t declared);
[[noreturn]] void BadIndex(int32_t index);

inline Any* Element(const ArgVector& args, size_t i) { return i < args.size() ? args[i].get() : nullptr; }

inline const std::string& String(const ArgVector& args, size_t i, const char* name)
{
   Any* v = Element(args, i);
   if (v == nullptr)
      ThrowInvalidArgument(name);
   return Narrow<Primitive<std::string>>(v)->value;
}
inline Kernix::Optional<std::string> OptString(const ArgVector& args, size_t i)
{
   Any* v = Element(args, i);
   if (v == nullptr)
      return {};
   return Narrow<Primitive<std::string>>(v)->value;
}
inline bool Bool(const ArgVector& args, size_t i, const char* name)
{
   Any* v = Element(args, i);
   if (v == nullptr)
      ThrowInvalidArgument(name);
   return Narrow<Primitive<bool>>(v)->value;
}
inline Kernix::Optional<bool> OptBool(const ArgVector& args, size_t i)
{
   Any* v = Element(args, i);
   if (v == nullptr)
      return {};
   return Kernix::Optional<bool>(Narrow<Primitive<bool>>(v)->value);
}
inline long Long(const ArgVector& args, size_t i, const char* name)
{
   Any* v = Element(args, i);
   if (v == nullptr)
      ThrowInvalidArgument(name);
   return Narrow<Primitive<long>>(v)->value;
}
inline int32_t Int(const ArgVector& args, size_t i, const char* name)
{
   Any* v = Element(args, i);
   if (v == nullptr)
      ThrowInvalidArgument(name);
   return Narrow<Primitive<int>>(v)->value;
}
template <class T>
T* Object(const ArgVector& args, size_t i, const char* name, bool required)
{
   Any* v = Element(args, i);
   if (v == nullptr) {
      if (required)
         ThrowInvalidArgument(name);
      return nullptr;
   }
   return Narrow<T>(v);
}
} // namespace Arg

namespace Reply {
inline void Set(Kernix::Ref<Any>& slot, const std::string& v)
{
   slot = Kernix::Ref<Any>(new Primitive<std::string>(v));
}
inline void Set(Kernix::Ref<Any>& slot, std::string&& v)
{
   slot = Kernix::Ref<Any>(new Primitive<std::string>(std::move(v)));
}
inline void Set(Kernix::Ref<Any>& slot, const Kernix::Optional<std::string>& v)
{
   if (v.IsSet())
      Set(slot, v.GetValue());
}
inline void Set(Kernix::Ref<Any>& slot, bool v) { slot = Kernix::Ref<Any>(Primitive<bool>::Factory::Get(v)); }
inline void Set(Kernix::Ref<Any>& slot, int32_t v) { slot = Kernix::Ref<Any>(new Primitive<int>(v)); }
inline void Set(Kernix::Ref<Any>& slot, const Kernix::Optional<int32_t>& v)
{
   if (v.IsSet())
      Set(slot, v.GetValue());
}
inline void Set(Kernix::Ref<Any>& slot, long v) { slot = Kernix::Ref<Any>(new Primitive<long>(v)); }
inline void Set(Kernix::Ref<Any>& slot, Binary&& v) { slot = Kernix::Ref<Any>(new Primitive<Binary>(std::move(v))); }
template <class T>
void Set(Kernix::Ref<Any>& slot, const Kernix::Ref<T>& v)
{
   slot = Kernix::Ref<Any>(static_cast<Any*>(v.get()));
}
} // namespace Reply

namespace Box {
inline Kernix::Ref<Any> Of(const std::string& v) { return Kernix::Ref<Any>(new Primitive<std::string>(v)); }
inline Kernix::Ref<Any> Of(const Kernix::Optional<std::string>& v)
{
   return v.IsSet() ? Of(v.GetValue()) : Kernix::Ref<Any>();
}
inline Kernix::Ref<Any> Of(bool v) { return Kernix::Ref<Any>(Primitive<bool>::Factory::Get(v)); }
inline Kernix::Ref<Any> Of(const Kernix::Optional<bool>& v)
{
   return v.IsSet() ? Of(v.GetValue()) : Kernix::Ref<Any>();
}
inline Kernix::Ref<Any> Of(long v) { return Kernix::Ref<Any>(new Primitive<long>(v)); }
inline Kernix::Ref<Any> Of(int32_t v) { return Kernix::Ref<Any>(new Primitive<int>(v)); }
template <class T>
Kernix::Ref<Any> Of(T* v)
{
   return Kernix::Ref<Any>(static_cast<Any*>(v));
}
} // namespace Box

namespace Out {
// Object results: null stays null.
template <class T>
void Object(const Kernix::Ref<Any>& r, Kernix::Ref<T>& out)
{
   T* v = Narrow<T>(r.get());
   out = v;
}
// Array results: never null.
template <class T>
void Array(const Kernix::Ref<Any>& r, Kernix::Ref<T>& out)
{
   if (!r) {
      out = new T();
      return;
   }
   out = Narrow<T>(r.get());
}
template <class V>
V Value(const Kernix::Ref<Any>& r)
{
   if (!r)
      Kernix::ThrowTypeMismatchException(typeid(Primitive<V>), typeid(std::nullptr_t));
   return Narrow<Primitive<V>>(r.get())->value;
}
template <class V>
Kernix::Optional<V> OptValue(const Kernix::Ref<Any>& r)
{
   if (!r)
      return {};
   return Kernix::Optional<V>(Narrow<Primitive<V>>(r.get())->value);
}
} // namespace Out

} // namespace Zulat
