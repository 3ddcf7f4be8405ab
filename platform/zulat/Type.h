// Type records, descriptors and the runtime's type objects.
//
// A type library describes its types with constant tables (TypeInfo records,
// PropertyInfo and MethodInfo entries, DataTypeInfo / ManagedTypeInfo /
// EnumTypeInfo descriptors). A TypeInfoLoader hands them to the runtime,
// which creates one Type object per record; from then on values are
// created, compared, walked and serialised through these objects.
//
// Contract the system relies on:
//  - Type objects live as long as the process and are never changed after
//    creation, so they may be read from any thread without a lock.
//  - Every record passed to the runtime must be static data; the runtime
//    keeps pointers to it.
//  - Type resolution is by record address and by wire name; both are unique
//    within the process (registering a second type with a known wire name
//    throws Kernix::AlreadyExistsException).
//  - A property entry may name a type that is registered later (a fault
//    that names a data object); it is resolved when first used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernix/Object.h"

namespace Zulat {

class Any;
class DynamicData;
class DataArrayBase;
class ManagedObject;
class ManagedMethod;
class MoRef;
class StubAdapter;
class RequestContext;

// Kind codes of a TypeInfo record.
enum TypeKind : int32_t {
   KIND_PRIMITIVE = 1,
   KIND_ARRAY = 2,
   KIND_MOREF = 3,
   KIND_ENUM = 15,
   KIND_DATA = 16,
   KIND_FAULT = 17,
   KIND_MANAGED = 18,
};

// One type's identity.
struct TypeInfo {
   int32_t kind;
   const char* name;     // wire name, "tav.replica.GroupSpec"
   const char* wsdlName; // "TavGroupSpec"
   const char* version;  // wire name of the version that introduced it
};

enum PropertyFlags : uint32_t {
   PROP_ARRAY = 1,
   PROP_OPTIONAL = 2,
   PROP_MANAGED = 4, // a property of a managed-object interface
};

// One property, parameter or method result.
struct PropertyInfo {
   const TypeInfo* type; // null only for the result of a method without result
   uint32_t flags;
   const char* name;
   const void* reserved;
   const char* version;
};

struct MethodInfo {
   const char* name;     // wire name, "getDisk"
   const char* wsdlName; // "GetDisk", "AddDisk_Task"
   const void* reserved1;
   const void* reserved2;
   PropertyInfo result;
   const PropertyInfo* params;    // ends with an all-zero entry
   const TypeInfo* const* faults; // null-terminated
   const char* version;
   const void* reserved3;
   uint8_t reserved4;
   uint8_t task; // 1 when the call returns a task at once
   uint8_t log;  // 1 when the runtime logs the call's message argument
};

// Accessors by member index over a data object's own properties. Value
// types: std::string for strings, long, int32_t for int and enumerations,
// uint8_t for booleans (0xFF absent), Kernix::System::DateTime, and
// Kernix::Ref<Any> for every object-held member (data, fault, any, MoRef,
// arrays). getPropertyPtr returns, for object-held members, the held object
// as a const Any* (null when absent or, for arrays, empty).
using GetPropertyFn = void (*)(DynamicData* obj, int32_t index, void* out);
using GetPropertyPtrFn = const void* (*)(const DynamicData* obj, int32_t index);
using SetPropertyFn = void (*)(DynamicData* obj, int32_t index, const void* in);
using SwapPropertyFn = void (*)(DynamicData* obj, int32_t index, void* other);
using IsPropertySetFn = bool (*)(const DynamicData* obj, int32_t index);
using UnsetPropertyFn = void (*)(DynamicData* obj, int32_t index);
using CreateFn = DynamicData* (*)();
using CreateArrayFn = DataArrayBase* (*)();

struct DataTypeInfo {
   const TypeInfo* type;
   const TypeInfo* base;
   const PropertyInfo* properties; // own properties, ends with an all-zero entry
   GetPropertyFn getProperty;
   GetPropertyPtrFn getPropertyPtr;
   SetPropertyFn setProperty;
   SwapPropertyFn swapProperty;
   IsPropertySetFn isPropertySet;
   UnsetPropertyFn unsetProperty;
   CreateFn create;
   CreateArrayFn createArray;
   const void* reserved;
};

using FindPropertyFn = int32_t (*)(const char* name, size_t length);
using InvokeFn = void (*)(ManagedObject* obj, int32_t index, const std::vector<Kernix::Ref<Any>>& args,
                          Kernix::Ref<Any>& result);
using CreateStubFn = ManagedObject* (*)(MoRef* ref, StubAdapter* adapter, RequestContext* context);

struct ManagedTypeInfo {
   const TypeInfo* type;
   const TypeInfo* base;
   const PropertyInfo* properties;
   const MethodInfo* methods; // ends with an all-zero entry
   FindPropertyFn findProperty;
   InvokeFn invoke;
   CreateStubFn createStub;
   ManagedMethod** methodObjects; // filled by CreateManagedObjectType
};

struct EnumTypeInfo {
   const TypeInfo* type;
   const char* const* values; // null-terminated, in ordinal order
};

class EnumType;
class ArrayBase;
struct EnumFuncs {
   int32_t (*getOrdinal)(const Any* box);
   Any* (*createBox)(int32_t ordinal);
   void (*toTagArray)(const Any* values, const EnumType* type, Kernix::Ref<Any>& out);
   ArrayBase* (*fromTagArray)(const Any* tags, const EnumType* type);
   ArrayBase* (*createArray)();
};

// Records of the runtime's own types.
extern const TypeInfo gStringTypeInfo;
extern const TypeInfo gLongTypeInfo;
extern const TypeInfo gIntTypeInfo;
extern const TypeInfo gBoolTypeInfo;
extern const TypeInfo gDateTimeTypeInfo;
extern const TypeInfo gAnyTypeInfo;
extern const TypeInfo gBinaryTypeInfo;
extern const TypeInfo gMethodNameTypeInfo;
extern const TypeInfo gSirexMethodFaultTypeInfo;
extern const TypeInfo gSirexRuntimeFaultTypeInfo;
extern const TypeInfo gSirexManagedObjectTypeInfo;
extern const TypeInfo gSirexLocalizableMessageTypeInfo;
extern const TypeInfo gSirexFaultInvalidArgumentTypeInfo;
extern const TypeInfo gSirexFaultManagedObjectNotFoundTypeInfo;
extern const TypeInfo gSirexFaultNotSupportedTypeInfo;
extern const TypeInfo gSirexFaultNotImplementedTypeInfo;
extern const TypeInfo gSirexFaultRequestCanceledTypeInfo;
extern const TypeInfo gSirexFaultSecurityErrorTypeInfo;
extern const TypeInfo gSirexFaultSystemErrorTypeInfo;
} // namespace Zulat

// Outside the namespace, as the type libraries name them.
extern const Zulat::TypeInfo gSirexDynamicDataTypeInfo;
extern const Zulat::TypeInfo gSirexQueryPropertyCollectorTypeInfo;

namespace Zulat {

class ArrayType;
class DataObjectType;
class ManagedObjectType;

class Type {
public:
   Type(const TypeInfo* info)
      : _info(info)
   {}
   Type(const Type&) = delete;
   Type& operator=(const Type&) = delete;
   virtual ~Type() = default;

   const TypeInfo* GetInfo() const { return _info; }
   int32_t GetKind() const { return _info->kind; }
   // The wire name.
   const char* GetName() const { return _info->name; }
   const char* GetWsdlName() const { return _info->wsdlName; }
   const char* GetVersion() const { return _info->version; }
   bool IsArray() const { return _info->kind == KIND_ARRAY; }
   bool IsDataObject() const { return _info->kind == KIND_DATA || _info->kind == KIND_FAULT; }
   // The type of an array of this type, created on first use.
   ArrayType* GetArrayType() const;
   // A new default value of the type (count 0); null for types that have
   // none (managed objects). Arrays give an empty array.
   virtual Any* CreateInstance() const { return nullptr; }

private:
   const TypeInfo* _info;
   mutable std::atomic<ArrayType*> _arrayType{nullptr};
};

// string, long, int, boolean, dateTime, binary, anyType, methodName and the
// managed-object reference.
class PrimitiveType : public Type {
public:
   using Type::Type;
   Any* CreateInstance() const override;
};

class ArrayType : public Type {
public:
   explicit ArrayType(const Type* item);
   const Type* GetItemType() const { return _item; }
   Any* CreateInstance() const override;

private:
   std::string _name;
   std::string _wsdl;
   TypeInfo _ownInfo;
   const Type* _item;
};

class EnumType : public Type {
public:
   // Copies funcs. REQUIRES: info is static data.
   EnumType(const EnumTypeInfo* info, const EnumFuncs& funcs);
   // The ordinal of text. Throws Kernix::InvalidArgumentException for a text
   // that is not a value of the enumeration.
   int32_t GetValue(std::string_view text) const;
   // The text of ordinal. Throws Kernix::InvalidArgumentException when the
   // ordinal is out of range.
   const char* GetTag(int32_t ordinal) const;
   int32_t GetCount() const { return static_cast<int32_t>(_count); }
   const EnumFuncs& GetFuncs() const { return _funcs; }
   const EnumTypeInfo* GetEnumInfo() const { return _enumInfo; }
   Any* CreateInstance() const override { return _funcs.createBox(0); }

private:
   const EnumTypeInfo* _enumInfo;
   EnumFuncs _funcs;
   size_t _count;
};

// Categories the runtime handles a property by.
enum class PropertyCategory {
   String,
   Long,
   Int,
   Bool,
   DateTime,
   Binary,
   Enum,
   Object,
   Array,
};

// One property of a data object or managed-object type, with its owner and
// its index among the owner's own properties.
class Property {
public:
   Property(const PropertyInfo* info, const Type* owner, int32_t ownIndex)
      : _info(info),
        _owner(owner),
        _index(ownIndex)
   {}
   const PropertyInfo* GetInfo() const { return _info; }
   const char* GetName() const { return _info->name; }
   uint32_t GetFlags() const { return _info->flags; }
   bool IsOptional() const { return (_info->flags & PROP_OPTIONAL) != 0; }
   bool IsArray() const { return (_info->flags & PROP_ARRAY) != 0; }
   int32_t GetOwnIndex() const { return _index; }
   // The declaring type.
   const Type* GetOwner() const { return _owner; }
   // The declared item type (for an array, the element type). Resolved on
   // first use; throws Kernix::NotFoundException when the record was never
   // registered.
   const Type* GetType() const;
   // The declared type of the value held (the array type for arrays).
   const Type* GetValueType() const;
   PropertyCategory GetCategory() const;

   // Data objects only. The value boxed (Primitive<T>, the enumeration box,
   // or the held object itself), or null when the member is unset (an
   // empty array counts as unset).
   Kernix::Ref<Any> GetValue(const DynamicData* obj) const;
   // Data objects only. Stores value; null makes an optional or object-held
   // member absent. Throws Kernix::TypeMismatchException when the value is
   // not of the member's class (the member is left unchanged), and
   // Kernix::InvalidArgumentException for null on a required scalar.
   // A value with a count of 0 is owned by the call (kept by the member or
   // freed).
   void SetValue(DynamicData* obj, Any* value) const;
   bool IsSet(const DynamicData* obj) const;

private:
   const PropertyInfo* _info;
   const Type* _owner;
   int32_t _index;
   mutable std::atomic<const Type*> _type{nullptr};
};

class DataObjectType : public Type {
public:
   // REQUIRES: the base type is already registered.
   explicit DataObjectType(const DataTypeInfo* info);
   const DataTypeInfo* GetDataInfo() const { return _dataInfo; }
   // Null for sirex.DynamicData.
   const DataObjectType* GetBase() const { return _base; }
   // Properties including inherited ones, base first.
   const std::vector<const Property*>& GetAllProperties() const { return _all; }
   // Own properties only, in member-index order.
   const std::vector<std::unique_ptr<Property>>& GetOwnProperties() const { return _own; }
   // By name, inherited included; null when there is none.
   const Property* GetProperty(std::string_view name) const;
   bool IsA(const DataObjectType* other) const;
   bool IsFault() const;
   Any* CreateInstance() const override;
   // A new empty DataArray of this type (count 0).
   DataArrayBase* CreateArray() const;

private:
   const DataTypeInfo* _dataInfo;
   const DataObjectType* _base;
   std::vector<std::unique_ptr<Property>> _own;
   std::vector<const Property*> _all;
};

// One method of a managed-object type as the runtime sees it.
class ManagedMethod {
public:
   ManagedMethod(const ManagedObjectType* owner, const MethodInfo* method, int32_t index);
   ManagedMethod(const ManagedObjectType* owner, const Property* property, int32_t index);
   ManagedMethod(const ManagedMethod&) = delete;
   ManagedMethod& operator=(const ManagedMethod&) = delete;

   const ManagedObjectType* GetOwner() const { return _owner; }
   // The wire name: the method's, or the property's for a property read.
   const char* GetName() const { return _name; }
   const char* GetWsdlName() const { return _wsdl.c_str(); }
   // The member index that the owner's invoke expects.
   int32_t GetIndex() const { return _index; }
   bool IsProperty() const { return _property != nullptr; }
   const MethodInfo* GetMethodInfo() const { return _method; }
   const Property* GetProperty() const { return _property; }
   bool IsTask() const { return _method != nullptr && _method->task != 0; }
   size_t GetParamCount() const;
   // The declared result; for a property its own entry.
   const PropertyInfo* GetResultInfo() const;

private:
   const ManagedObjectType* _owner;
   const MethodInfo* _method = nullptr;
   const Property* _property = nullptr;
   const char* _name;
   std::string _wsdl;
   int32_t _index;
};

class ManagedObjectType : public Type {
public:
   // Fills info->methodObjects: methods, then properties, then null.
   // REQUIRES: the base type is already registered.
   explicit ManagedObjectType(const ManagedTypeInfo* info);
   const ManagedTypeInfo* GetManagedInfo() const { return _moInfo; }
   // Null for sirex.ManagedObject.
   const ManagedObjectType* GetBase() const { return _base; }
   const std::vector<std::unique_ptr<Property>>& GetOwnProperties() const { return _props; }
   const std::vector<std::unique_ptr<ManagedMethod>>& GetOwnMethods() const { return _methods; }
   // By wire name, own members first, then the base's; methods and
   // properties alike. Null when none.
   const ManagedMethod* FindMethod(std::string_view name) const;
   // By WSDL operation name, inherited included.
   const ManagedMethod* FindMethodByWsdlName(std::string_view name) const;
   const Property* FindProperty(std::string_view name) const;
   bool IsA(const ManagedObjectType* other) const;

private:
   const ManagedTypeInfo* _moInfo;
   const ManagedObjectType* _base;
   std::vector<std::unique_ptr<Property>> _props;
   std::vector<std::unique_ptr<ManagedMethod>> _methods;
};

// Registration. The returned objects live as long as the process.
DataObjectType* CreateDataObjectType(const DataTypeInfo* info);
ManagedObjectType* CreateManagedObjectType(const ManagedTypeInfo* info);
// Registers an enumeration type that the caller constructed in its own
// storage (EnumType's constructor does it).
void RegisterType(Type* type);

// Look-ups; null when no such type is registered.
Type* FindType(const TypeInfo* info);
// By wire name; array types as "<item>[]" or "ArrayOf<Wsdl>".
Type* FindTypeByName(std::string_view name);
Type* FindTypeByWsdlName(std::string_view name);
// Every registered type in registration order (diagnostics and tests).
std::vector<Type*> GetAllTypes();

// Types of the runtime's own values.
template <class T>
Type* GetNoType();
template <class T>
DataObjectType* GetDoType();
template <class E>
EnumType* GetEnumType();
template <class I>
ManagedObjectType* GetMoType();

} // namespace Zulat
