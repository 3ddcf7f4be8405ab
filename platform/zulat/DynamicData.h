// The base of every data object (and fault): a counted value whose members
// the runtime reaches through its type's descriptor.
//
// Contract the system relies on:
//  - _GetDataType names the registered type of the object's own class.
//  - The base _IsEqual compares nothing (answers true): each class compares
//    its own members and then calls its base's.
//  - _DiffProperties here is generic: it walks every property of the
//    object's type (base first) through the descriptor and records the
//    paths "<prefix>.<name>" that differ, descending into nested objects.
#pragma once

#include "platform/zulat/Any.h"
#include "platform/zulat/Type.h"

namespace Zulat {

class DynamicData : public Any {
public:
   DynamicData() = default;
   DynamicData(const DynamicData&) = default;

   Type* _GetType() const override { return _GetDataType(); }
   bool _IsEqual(const Any* other, bool onlySet) const override;
   void _DiffProperties(const Any* other, const std::string& prefix, PropertyDiffSet& diffs) const override;
   virtual DataObjectType* _GetDataType() const;
   Any* _Clone() const override { return new DynamicData(*this); }
};

template <>
DataObjectType* GetDoType<DynamicData>();

} // namespace Zulat
