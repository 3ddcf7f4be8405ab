// Parts of the hand-written descriptors of the runtime's own data and fault
// types (MethodFault.cpp, Fault.cpp): what a type without properties of its
// own looks like, and how any of them is created.
#pragma once

#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"
#include "platform/zulat/Type.h"

namespace Zulat::Descriptor {

inline constexpr PropertyInfo kNoProperties[] = {{nullptr, 0, nullptr, nullptr, nullptr}};

inline bool AlwaysSet(const DynamicData*, int32_t) { return true; }

template <class T>
DynamicData* Create()
{
   return new T();
}

template <class T>
DataArrayBase* CreateArray()
{
   return new DataArray<T>();
}

// T adds no property to base's.
template <class T>
constexpr DataTypeInfo WithoutProperties(const TypeInfo* type, const TypeInfo* base)
{
   return {type,    base,      kNoProperties, nullptr,   nullptr,        nullptr,
           nullptr, AlwaysSet, nullptr,       Create<T>, CreateArray<T>, nullptr};
}

} // namespace Zulat::Descriptor
