/*
 * Keeps the process-wide table of runtime types and builds the type objects that describe
 * primitives, enumerations, arrays, data objects and managed interfaces from static description
 * records. Type libraries register through the Create functions, RegisterType or the EnumType
 * constructor, and look-ups then find a type by the address of its TypeInfo, by name or by WSDL
 * name. Array types are not registered up front but made from their item type when first asked
 * for. Most public entry points first call EnsureBuiltins, which creates the runtime's own types
 * once; a base type must be in the table before a type derived from it is constructed. Property
 * then uses the description records to read and write members of data objects as boxed values.
 */
#include "platform/zulat/Type.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/kernix/Exception.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Primitive.h"

namespace Zulat {

namespace {

// One lock guards all four containers. Entries are only ever added, so a pointer found under the
// lock may be used after it is released. The string maps compare with std::less<>, which lets a
// string_view be looked up without building a std::string.
struct Registry {
   std::shared_mutex lock;
   std::map<const TypeInfo*, Type*> byInfo;
   std::map<std::string, Type*, std::less<>> byName;
   std::map<std::string, Type*, std::less<>> byWsdl;
   std::vector<Type*> all;
};

Registry& GetRegistry()
{
   static Registry* r = new Registry(); // never destroyed: types outlive static destructors
   return *r;
}

// The name check and the insertions share one exclusive lock, so two threads registering the same
// name cannot both pass. A duplicate name throws before any container has changed.
void Insert(Type* t)
{
   Registry& r = GetRegistry();
   std::unique_lock<std::shared_mutex> g(r.lock);
   if (r.byName.count(t->GetName()) != 0) {
      throw Kernix::AlreadyExistsException(std::string("Type already registered: ") + t->GetName());
   }
   r.byInfo[t->GetInfo()] = t;
   r.byName.emplace(t->GetName(), t);
   // A WSDL name need not be unique: emplace keeps the first holder. "ManagedObjectReference" is
   // carried by both gMoRefTypeInfo and gSirexManagedObjectTypeInfo, and the look-up gives the
   // MoRef type because EnsureBuiltins inserts that one first.
   if (t->GetWsdlName() != nullptr && *t->GetWsdlName() != '\0')
      r.byWsdl.emplace(t->GetWsdlName(), t);
   r.all.push_back(t);
}

// The runtime's own types are created on first look-up, so that a type
// library's static initialisers may use them in any order.
void EnsureBuiltins();

// Without creating the built-in types: used while they are being created.
Type* FindRegistered(const TypeInfo* info)
{
   // Calling FindType here instead would enter EnsureBuiltins again from inside its own call_once,
   // which never returns.
   Registry& r = GetRegistry();
   std::shared_lock<std::shared_mutex> g(r.lock);
   auto it = r.byInfo.find(info);
   return it == r.byInfo.end() ? nullptr : it->second;
}

} // namespace

// Code below recognises these records by address, not by their text, so a copy with the same
// strings would not count as the same type. They hold only constants and are therefore ready
// before any static initialiser runs.
const TypeInfo gStringTypeInfo = {KIND_PRIMITIVE, "string", "string", "sirex.version.version0"};
const TypeInfo gLongTypeInfo = {KIND_PRIMITIVE, "long", "long", "sirex.version.version0"};
const TypeInfo gIntTypeInfo = {KIND_PRIMITIVE, "int", "int", "sirex.version.version0"};
const TypeInfo gBoolTypeInfo = {KIND_PRIMITIVE, "boolean", "boolean", "sirex.version.version0"};
const TypeInfo gDateTimeTypeInfo = {KIND_PRIMITIVE, "dateTime", "dateTime", "sirex.version.version0"};
const TypeInfo gAnyTypeInfo = {KIND_PRIMITIVE, "anyType", "anyType", "sirex.version.version0"};
// The two names differ here: FindTypeByName knows this type as "binary", FindTypeByWsdlName as
// "base64Binary".
const TypeInfo gBinaryTypeInfo = {KIND_PRIMITIVE, "binary", "base64Binary", "sirex.version.version0"};
const TypeInfo gMethodNameTypeInfo = {KIND_PRIMITIVE, "methodName", "MethodName", "sirex.version.version0"};
const TypeInfo gSirexManagedObjectTypeInfo = {KIND_MANAGED, "sirex.ManagedObject", "ManagedObjectReference",
                                              "sirex.version.version0"};

// Made on first request and then kept, so each item type has one array type and pointers to it can
// be compared. Takes the registry's exclusive lock, so it must not be called with that lock held,
// not even shared.
ArrayType* Type::GetArrayType() const
{
   ArrayType* a = _arrayType.load(std::memory_order_acquire);
   if (a != nullptr)
      return a;
   auto* fresh = new ArrayType(this);
   ArrayType* expected = nullptr;
   // Several threads may build a candidate, but one exchange wins. The losers delete theirs, which
   // nobody else has seen, and return the winner that the failed exchange left in expected.
   if (_arrayType.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      Registry& r = GetRegistry();
      std::unique_lock<std::shared_mutex> g(r.lock);
      // Array types go into the two name maps only, so FindType and GetAllTypes do not report
      // them. A name look-up that arrives between the exchange and this insertion still succeeds,
      // because it falls back to the item type and calls GetArrayType itself.
      r.byName.emplace(fresh->GetName(), fresh);
      r.byWsdl.emplace(fresh->GetWsdlName(), fresh);
      return fresh;
   }
   delete fresh;
   return expected;
}

// Returns an empty or zero value of the type, or null for a primitive without a case here, such as
// anyType or the MoRef type. The boolean is the factory's existing false object, not a new one, so
// a caller must not treat it as its own.
Any* PrimitiveType::CreateInstance() const
{
   const TypeInfo* i = GetInfo();
   if (i == &gStringTypeInfo || i == &gMethodNameTypeInfo)
      return new Primitive<std::string>();
   if (i == &gLongTypeInfo)
      return new Primitive<long>(0);
   if (i == &gIntTypeInfo)
      return new Primitive<int>(0);
   if (i == &gBoolTypeInfo)
      return Primitive<bool>::Factory::sFalse;
   if (i == &gDateTimeTypeInfo)
      return new Primitive<DateTime>();
   if (i == &gBinaryTypeInfo)
      return new Primitive<Binary>();
   return nullptr;
}

// The base is handed the address of _ownInfo, whose names point into this object's own strings, so
// an array type must stay where it was built. For the item "string" the names become "string[]"
// and "ArrayOfString"; for "binary", "binary[]" and "ArrayOfBase64Binary".
ArrayType::ArrayType(const Type* item)
   : Type(&_ownInfo),
     _name(std::string(item->GetName()) + "[]"),
     _wsdl(std::string("ArrayOf") + (item->GetWsdlName() ? item->GetWsdlName() : item->GetName())),
     _ownInfo{KIND_ARRAY, nullptr, nullptr, item->GetVersion()},
     _item(item)
{
   // Capitalise the first letter of a primitive's WSDL name: ArrayOfString.
   if (_wsdl.size() > 7)
      _wsdl[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(_wsdl[7])));
   // Set only after _wsdl has its final text, since these are plain pointers into the strings.
   _ownInfo.name = _name.c_str();
   _ownInfo.wsdlName = _wsdl.c_str();
}

// Data objects and enumerations supply their own array class; the rest are told apart by TypeInfo
// address or kind. Arrays of managed objects hold references, not the objects. The result is null
// for item types without a case, such as an array as the item, so callers must check it.
Any* ArrayType::CreateInstance() const
{
   const TypeInfo* i = _item->GetInfo();
   if (auto* d = dynamic_cast<const DataObjectType*>(_item))
      return d->CreateArray();
   if (auto* e = dynamic_cast<const EnumType*>(_item))
      return e->GetFuncs().createArray();
   if (i == &gStringTypeInfo || i == &gMethodNameTypeInfo)
      return new Array<std::string>();
   if (i == &gLongTypeInfo)
      return new Array<long>();
   if (i == &gIntTypeInfo)
      return new Array<int>();
   if (i == &gBoolTypeInfo)
      return new Array<bool>();
   if (i->kind == KIND_MANAGED || i->kind == KIND_MOREF)
      return new DataArray<MoRef>();
   return nullptr;
}

EnumType::EnumType(const EnumTypeInfo* info, const EnumFuncs& funcs)
   : Type(info->type),
     _enumInfo(info),
     _funcs(funcs),
     _count(0)
{
   // The value table ends with a null pointer. The count has to be known before Insert makes the
   // type visible to other threads.
   while (info->values[_count] != nullptr)
      ++_count;
   EnsureBuiltins();
   Insert(this);
}

// An ordinal is the position in the value table, so the order of the table is part of the type.
// The match is exact, including case, and an unknown text throws.
int32_t EnumType::GetValue(std::string_view text) const
{
   for (size_t i = 0; i < _count; ++i) {
      if (text == _enumInfo->values[i])
         return static_cast<int32_t>(i);
   }
   throw Kernix::InvalidArgumentException("\"" + std::string(text) + "\" is not a value of " + GetName());
}

const char* EnumType::GetTag(int32_t ordinal) const
{
   // The sign is tested first, since a negative ordinal cast to size_t would become a huge number.
   // With three values, 0 to 2 pass and -1 and 3 throw.
   if (ordinal < 0 || static_cast<size_t>(ordinal) >= _count) {
      throw Kernix::InvalidArgumentException(std::to_string(ordinal) + " is not an ordinal of " + GetName());
   }
   return _enumInfo->values[ordinal];
}

// ---- properties -------------------------------------------------------------

const Type* Property::GetType() const
{
   // Resolved on first use, not in the constructor, so a property may name a type that is
   // registered later than its owner. Two threads may both do the look-up, which is harmless
   // because they find and store the same pointer.
   const Type* t = _type.load(std::memory_order_acquire);
   if (t != nullptr)
      return t;
   // A record without a type, such as kNoResult, gives null instead of an exception.
   if (_info->type == nullptr)
      return nullptr;
   t = FindType(_info->type);
   if (t == nullptr) {
      throw Kernix::NotFoundException(std::string("Type of property ") + _info->name +
                                      " is not registered: " + (_info->type->name ? _info->type->name : "?"));
   }
   _type.store(t, std::memory_order_release);
   return t;
}

const Type* Property::GetValueType() const
{
   const Type* t = GetType();
   return (t != nullptr && IsArray()) ? t->GetArrayType() : t;
}

// The array flag is tested first, because the record of an array property names the element type:
// an array of strings is Array, not String. Whatever matches no case is Object, including anyType,
// references and a record with no type.
PropertyCategory Property::GetCategory() const
{
   if (IsArray())
      return PropertyCategory::Array;
   const TypeInfo* i = _info->type;
   if (i == &gStringTypeInfo || i == &gMethodNameTypeInfo)
      return PropertyCategory::String;
   if (i == &gLongTypeInfo)
      return PropertyCategory::Long;
   if (i == &gIntTypeInfo)
      return PropertyCategory::Int;
   if (i == &gBoolTypeInfo)
      return PropertyCategory::Bool;
   if (i == &gDateTimeTypeInfo)
      return PropertyCategory::DateTime;
   if (i == &gBinaryTypeInfo)
      return PropertyCategory::Binary;
   if (i != nullptr && i->kind == KIND_ENUM)
      return PropertyCategory::Enum;
   return PropertyCategory::Object;
}

namespace {
// Properties of managed types have a ManagedObjectType as owner and end in this exception: only
// data objects have the accessor functions needed to reach a member.
const DataTypeInfo* DataInfoOf(const Type* owner)
{
   auto* d = dynamic_cast<const DataObjectType*>(owner);
   if (d == nullptr)
      throw Kernix::InvalidArgumentException("Not a data-object property");
   return d->GetDataInfo();
}
} // namespace

// The index counts within the class that declares the property, so it must go with that class's
// description, even when obj is of a derived class.
bool Property::IsSet(const DynamicData* obj) const { return DataInfoOf(_owner)->isPropertySet(obj, _index); }

// Returns null for an unset property. Scalars come back as a new box holding a copy, so changing
// the box leaves obj alone; objects and arrays come back as the very instance obj holds, so
// changes to them show in obj.
Kernix::Ref<Any> Property::GetValue(const DynamicData* obj) const
{
   const DataTypeInfo* di = DataInfoOf(_owner);
   if (!di->isPropertySet(obj, _index))
      return nullptr;
   const void* p = di->getPropertyPtr(obj, _index);
   if (p == nullptr)
      return nullptr;
   switch (GetCategory()) {
      case PropertyCategory::String:
         return Kernix::Ref<Any>(new Primitive<std::string>(*static_cast<const std::string*>(p)));
      case PropertyCategory::Long: return Kernix::Ref<Any>(new Primitive<long>(*static_cast<const long*>(p)));
      case PropertyCategory::Int: return Kernix::Ref<Any>(new Primitive<int>(*static_cast<const int32_t*>(p)));
      case PropertyCategory::Bool:
         // The top bit of the stored byte is not part of the value: 0x81 reads as true and 0x80 as
         // false.
         return Kernix::Ref<Any>(Primitive<bool>::Factory::Get((*static_cast<const uint8_t*>(p) & 0x7F) != 0));
      case PropertyCategory::DateTime:
         return Kernix::Ref<Any>(new Primitive<DateTime>(*static_cast<const DateTime*>(p)));
      case PropertyCategory::Binary: return Kernix::Ref<Any>(new Primitive<Binary>(*static_cast<const Binary*>(p)));
      case PropertyCategory::Enum: {
         auto* e = static_cast<const EnumType*>(GetType());
         return Kernix::Ref<Any>(e->GetFuncs().createBox(*static_cast<const int32_t*>(p)));
      }
      case PropertyCategory::Object:
      case PropertyCategory::Array: return Kernix::Ref<Any>(const_cast<Any*>(static_cast<const Any*>(p)));
   }
   return nullptr;
}

// The setter functions take an untyped pointer, so each case must pass the address of exactly the
// storage type its category uses: a uint8_t for Bool, an int32_t for Enum, a Ref<Any> for Object
// and Array.
void Property::SetValue(DynamicData* obj, Any* value) const
{
   // A new value (count 0) given for a scalar member is copied; this
   // reference frees it afterwards.
   Kernix::Ref<Any> keep(value);
   const DataTypeInfo* di = DataInfoOf(_owner);
   PropertyCategory cat = GetCategory();
   // Null clears the member. An object or array is given an empty reference whether or not it is
   // optional; a scalar has no null form, so it can only be unset, and only when it is optional.
   if (value == nullptr) {
      if (cat == PropertyCategory::Object || cat == PropertyCategory::Array) {
         Kernix::Ref<Any> none;
         di->setProperty(obj, _index, &none);
      } else if (IsOptional()) {
         di->unsetProperty(obj, _index);
      } else {
         throw Kernix::InvalidArgumentException(std::string("Required property ") + GetName() + " cannot be unset");
      }
      return;
   }
   switch (cat) {
      case PropertyCategory::String:
         di->setProperty(obj, _index, &Narrow<Primitive<std::string>>(value)->value);
         return;
      case PropertyCategory::Long: {
         long v;
         // A box holding int 5 is accepted for a long member and stored as 5L. The Int case has no
         // counterpart, since a long may not fit.
         if (auto* i = dynamic_cast<Primitive<int>*>(value))
            v = i->value; // an int widens losslessly
         else
            v = Narrow<Primitive<long>>(value)->value;
         di->setProperty(obj, _index, &v);
         return;
      }
      case PropertyCategory::Int: di->setProperty(obj, _index, &Narrow<Primitive<int>>(value)->value); return;
      case PropertyCategory::Bool: {
         uint8_t b = Narrow<Primitive<bool>>(value)->value ? 1 : 0;
         di->setProperty(obj, _index, &b);
         return;
      }
      case PropertyCategory::DateTime: di->setProperty(obj, _index, &Narrow<Primitive<DateTime>>(value)->value); return;
      case PropertyCategory::Binary: di->setProperty(obj, _index, &Narrow<Primitive<Binary>>(value)->value); return;
      case PropertyCategory::Enum: {
         auto* e = static_cast<const EnumType*>(GetType());
         int32_t ord = e->GetFuncs().getOrdinal(value);
         e->GetTag(ord); // refuses an ordinal outside the enumeration
         di->setProperty(obj, _index, &ord);
         return;
      }
      case PropertyCategory::Object:
      case PropertyCategory::Array: {
         Kernix::Ref<Any> r(value);
         di->setProperty(obj, _index, &r);
         return;
      }
   }
}

// ---- data-object types ------------------------------------------------------

DataObjectType::DataObjectType(const DataTypeInfo* info)
   : Type(info->type),
     _dataInfo(info),
     _base(nullptr)
{
   if (info->base != nullptr) {
      // FindRegistered and not FindType, because this constructor also runs inside EnsureBuiltins.
      _base = dynamic_cast<const DataObjectType*>(FindRegistered(info->base));
      if (_base == nullptr) {
         throw Kernix::NotFoundException(std::string("Base of ") + info->type->name +
                                         " is not registered: " + info->base->name);
      }
      // Inherited properties come first and are shared with the base, which owns them. If the base
      // has two properties and this type three, _all holds five, while the index of this type's
      // first property is 0 again, because indexes count per declaring class.
      _all = _base->_all;
   }
   for (int32_t i = 0; info->properties != nullptr && info->properties[i].name != nullptr; ++i) {
      _own.push_back(std::make_unique<Property>(&info->properties[i], this, i));
      _all.push_back(_own.back().get());
   }
}

const Property* DataObjectType::GetProperty(std::string_view name) const
{
   // Base properties stand first in _all, so an inherited property wins over one of the same name
   // declared here.
   for (const Property* p : _all) {
      if (name == p->GetName())
         return p;
   }
   return nullptr;
}

// A type counts as derived from itself. Pointers are compared, which works because the registry
// refuses a second type of the same name.
bool DataObjectType::IsA(const DataObjectType* other) const
{
   for (const DataObjectType* t = this; t != nullptr; t = t->_base) {
      if (t == other)
         return true;
   }
   return false;
}

// GetDoType enters EnsureBuiltins, so this must not be called while the built-in types are being
// created.
bool DataObjectType::IsFault() const { return IsA(GetDoType<MethodFault>()); }

Any* DataObjectType::CreateInstance() const { return _dataInfo->create != nullptr ? _dataInfo->create() : nullptr; }

DataArrayBase* DataObjectType::CreateArray() const
{
   return _dataInfo->createArray != nullptr ? _dataInfo->createArray() : nullptr;
}

// ---- managed-object types ---------------------------------------------------

ManagedMethod::ManagedMethod(const ManagedObjectType* owner, const MethodInfo* method, int32_t index)
   : _owner(owner),
     _method(method),
     _name(method->name),
     _wsdl(method->wsdlName),
     _index(index)
{}

// Presents a property as a call without parameters, so that it can be invoked like a method. Its
// name is the property's own and its WSDL name is derived: "runtime" gives "GetRuntime".
ManagedMethod::ManagedMethod(const ManagedObjectType* owner, const Property* property, int32_t index)
   : _owner(owner),
     _property(property),
     _name(property->GetName()),
     _index(index)
{
   std::string n = property->GetName();
   if (!n.empty())
      n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
   _wsdl = "Get" + n;
}

size_t ManagedMethod::GetParamCount() const
{
   // The parameter table ends at an entry with a null name. A property accessor has no table and
   // counts 0.
   size_t n = 0;
   if (_method != nullptr && _method->params != nullptr) {
      while (_method->params[n].name != nullptr)
         ++n;
   }
   return n;
}

// Never null: a method without a result still returns its record, in which the type is null, so
// that is what a caller must test.
const PropertyInfo* ManagedMethod::GetResultInfo() const
{
   return _method != nullptr ? &_method->result : _property->GetInfo();
}

ManagedObjectType::ManagedObjectType(const ManagedTypeInfo* info)
   : Type(info->type),
     _moInfo(info),
     _base(nullptr)
{
   // The root sirex.ManagedObject is not linked as a base. A type directly below it has a null
   // _base, and walks up the chain stop there.
   if (info->base != nullptr && info->base != &gSirexManagedObjectTypeInfo) {
      _base = dynamic_cast<const ManagedObjectType*>(FindRegistered(info->base));
      if (_base == nullptr) {
         throw Kernix::NotFoundException(std::string("Base of ") + info->type->name + " is not registered");
      }
   }
   // nm ends as the number of declared methods and serves as the first index for the property
   // accessors. With two methods and three properties the methods get 0 and 1 and the accessors 2
   // to 4.
   int32_t nm = 0;
   for (; info->methods != nullptr && info->methods[nm].name != nullptr; ++nm) {
      _methods.push_back(std::make_unique<ManagedMethod>(this, &info->methods[nm], nm));
   }
   for (int32_t i = 0; info->properties != nullptr && info->properties[i].name != nullptr; ++i) {
      _props.push_back(std::make_unique<Property>(&info->properties[i], this, i));
   }
   std::vector<std::unique_ptr<ManagedMethod>> propMethods;
   for (size_t i = 0; i < _props.size(); ++i) {
      _methods.push_back(std::make_unique<ManagedMethod>(this, _props[i].get(), nm + static_cast<int32_t>(i)));
   }
   // Publishes the method objects to the type library's own table, in index order. The table needs
   // room for every method and every property of this type plus the closing null; inherited ones
   // are not included. The pointers stay owned by this type.
   if (info->methodObjects != nullptr) {
      size_t k = 0;
      for (; k < _methods.size(); ++k)
         info->methodObjects[k] = _methods[k].get();
      info->methodObjects[k] = nullptr;
   }
}

// Own members are searched before the base, so a redeclared name hides the inherited one. Property
// accessors are found too, under the property's name.
const ManagedMethod* ManagedObjectType::FindMethod(std::string_view name) const
{
   for (const auto& m : _methods) {
      if (name == m->GetName())
         return m.get();
   }
   return _base != nullptr ? _base->FindMethod(name) : nullptr;
}

const ManagedMethod* ManagedObjectType::FindMethodByWsdlName(std::string_view name) const
{
   for (const auto& m : _methods) {
      // Accessors are skipped, so "GetRuntime" does not find the accessor of a property "runtime";
      // FindMethod("runtime") does.
      if (!m->IsProperty() && name == m->GetWsdlName())
         return m.get();
   }
   return _base != nullptr ? _base->FindMethodByWsdlName(name) : nullptr;
}

const Property* ManagedObjectType::FindProperty(std::string_view name) const
{
   // The base is asked first, the reverse of FindMethod: for a repeated name the inherited
   // property wins.
   if (_base != nullptr) {
      if (const Property* p = _base->FindProperty(name))
         return p;
   }
   for (const auto& p : _props) {
      if (name == p->GetName())
         return p.get();
   }
   return nullptr;
}

bool ManagedObjectType::IsA(const ManagedObjectType* other) const
{
   for (const ManagedObjectType* t = this; t != nullptr; t = t->_base) {
      if (t == other)
         return true;
   }
   return false;
}

// ---- registration -----------------------------------------------------------

DataObjectType* CreateDataObjectType(const DataTypeInfo* info)
{
   // The built-in types must exist before the constructor runs, as it looks for its base without
   // creating them. Insert comes last, so other threads see only a finished type.
   EnsureBuiltins();
   auto* t = new DataObjectType(info);
   Insert(t);
   return t;
}

ManagedObjectType* CreateManagedObjectType(const ManagedTypeInfo* info)
{
   EnsureBuiltins();
   auto* t = new ManagedObjectType(info);
   Insert(t);
   return t;
}

void RegisterType(Type* type) { Insert(type); }

// Null when nothing is registered under this exact address.
Type* FindType(const TypeInfo* info)
{
   EnsureBuiltins();
   Registry& r = GetRegistry();
   std::shared_lock<std::shared_mutex> g(r.lock);
   auto it = r.byInfo.find(info);
   return it == r.byInfo.end() ? nullptr : it->second;
}

Type* FindTypeByName(std::string_view name)
{
   EnsureBuiltins();
   Registry& r = GetRegistry();
   {
      // The lock lives only in this block. The array fallback below calls back into this function
      // and into GetArrayType, which needs the lock exclusively, and a shared_mutex cannot be
      // taken twice by one thread.
      std::shared_lock<std::shared_mutex> g(r.lock);
      auto it = r.byName.find(name);
      if (it != r.byName.end())
         return it->second;
   }
   // Strips one pair of brackets per call: "int[][]" becomes "int[]", then "int", and the array
   // types are built on the way back. A bare "[]" is too short and gives null.
   if (name.size() > 2 && name.substr(name.size() - 2) == "[]") {
      Type* item = FindTypeByName(name.substr(0, name.size() - 2));
      return item != nullptr ? item->GetArrayType() : nullptr;
   }
   return nullptr;
}

Type* FindTypeByWsdlName(std::string_view name)
{
   EnsureBuiltins();
   Registry& r = GetRegistry();
   {
      std::shared_lock<std::shared_mutex> g(r.lock);
      auto it = r.byWsdl.find(name);
      if (it != r.byWsdl.end())
         return it->second;
   }
   // The item is tried as written and then with a small first letter, undoing the capital that
   // ArrayType puts in. For "ArrayOfString", "String" is not found but "string" is.
   // "ArrayOfArrayOfInt" passes through here twice.
   if (name.substr(0, 7) == "ArrayOf" && name.size() > 7) {
      std::string item(name.substr(7));
      Type* t = FindTypeByWsdlName(item);
      if (t == nullptr) {
         item[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(item[0])));
         t = FindTypeByWsdlName(item);
      }
      return t != nullptr ? t->GetArrayType() : nullptr;
   }
   return nullptr;
}

// A copy in order of registration, so the caller can walk it without holding the lock.
std::vector<Type*> GetAllTypes()
{
   EnsureBuiltins();
   Registry& r = GetRegistry();
   std::shared_lock<std::shared_mutex> g(r.lock);
   return r.all;
}

// ---- the runtime's own types ------------------------------------------------

extern const DataTypeInfo gDynamicDataDesc;
extern const DataTypeInfo gLocalizableMessageDesc;
extern const DataTypeInfo gMethodFaultDesc;
extern const DataTypeInfo gRuntimeFaultDesc;
// Ends with a null pointer, which stops the loop in EnsureBuiltins.
extern const DataTypeInfo* const gRuntimeFaultDescs[];
const TypeInfo gMoRefTypeInfo = {KIND_MOREF, "sirex.ManagedObjectReference", "ManagedObjectReference",
                                 "sirex.version.version0"};

namespace {
struct Builtins {
   Type* string;
   Type* lng;
   Type* integer;
   Type* boolean;
   Type* dateTime;
   Type* any;
   Type* binary;
   Type* methodName;
   Type* moRef;
   Type* managedObject;
   Type* propertyCollector;
   Type* propertyFilter;
   DataObjectType* dynamicData;
   DataObjectType* localizableMessage;
   DataObjectType* methodFault;
   DataObjectType* runtimeFault;
   std::vector<DataObjectType*> faults;
};

// Written once inside the call_once and read without a lock. That is sound only after
// EnsureBuiltins has returned on the reading thread, which is why each accessor below calls it
// first.
Builtins* gBuiltins = nullptr;
std::once_flag gBuiltinsOnce;

// The collector's calls, served by ServedPropertyCollector.cpp; their
// arguments are read there, so no parameters are declared.
const PropertyInfo kNoParams[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const TypeInfo* const kNoFaults[] = {nullptr};
constexpr const char* kQueryVersion = "sirex.query.version.version4";
// Being constexpr, this and kQueryVersion may be used in constant expressions, so the method
// tables are filled at compile time. EnsureBuiltins can run from another file's static initialiser
// and must not meet tables still empty.
constexpr PropertyInfo kNoResult = {nullptr, 0, nullptr, nullptr, nullptr};
// The last entry has a null name, which ends the loop in the ManagedObjectType constructor.
const MethodInfo kCollectorMethods[] = {
   {"createFilter", "CreateFilter", nullptr, nullptr, kNoResult, kNoParams, kNoFaults, kQueryVersion, nullptr, 0, 0, 0},
   {"waitForUpdatesEx", "WaitForUpdatesEx", nullptr, nullptr, kNoResult, kNoParams, kNoFaults, kQueryVersion, nullptr,
    0, 0, 0},
   {"cancelWaitForUpdates", "CancelWaitForUpdates", nullptr, nullptr, kNoResult, kNoParams, kNoFaults, kQueryVersion,
    nullptr, 0, 0, 0},
   {nullptr, nullptr, nullptr, nullptr, kNoResult, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};
const MethodInfo kFilterMethods[] = {
   {"destroyPropertyFilter", "DestroyPropertyFilter", nullptr, nullptr, kNoResult, kNoParams, kNoFaults, kQueryVersion,
    nullptr, 0, 0, 0},
   {nullptr, nullptr, nullptr, nullptr, kNoResult, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};
const TypeInfo gSirexQueryPropertyFilterTypeInfo = {KIND_MANAGED, "sirex.query.PropertyFilter", "PropertyFilter",
                                                    kQueryVersion};

const ManagedTypeInfo gPropertyCollectorDesc = {&gSirexQueryPropertyCollectorTypeInfo,
                                                &gSirexManagedObjectTypeInfo,
                                                nullptr,
                                                kCollectorMethods,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr};
const ManagedTypeInfo gPropertyFilterDesc = {&gSirexQueryPropertyFilterTypeInfo,
                                             &gSirexManagedObjectTypeInfo,
                                             nullptr,
                                             kFilterMethods,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};
const ManagedTypeInfo gManagedObjectDesc = {
   &gSirexManagedObjectTypeInfo, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Runs the creation once; other threads arriving meanwhile wait until it is done. Nothing called
// from the lambda may call EnsureBuiltins or read gBuiltins.
void EnsureBuiltins()
{
   std::call_once(gBuiltinsOnce, [] {
      auto* b = new Builtins();
      auto prim = [](const TypeInfo* i) {
         Type* t = new PrimitiveType(i);
         Insert(t);
         return t;
      };
      b->string = prim(&gStringTypeInfo);
      b->lng = prim(&gLongTypeInfo);
      b->integer = prim(&gIntTypeInfo);
      b->boolean = prim(&gBoolTypeInfo);
      b->dateTime = prim(&gDateTimeTypeInfo);
      b->any = prim(&gAnyTypeInfo);
      b->binary = prim(&gBinaryTypeInfo);
      b->methodName = prim(&gMethodNameTypeInfo);
      b->moRef = prim(&gMoRefTypeInfo);
      b->managedObject = new ManagedObjectType(&gManagedObjectDesc);
      Insert(b->managedObject);
      b->propertyCollector = new ManagedObjectType(&gPropertyCollectorDesc);
      Insert(b->propertyCollector);
      b->propertyFilter = new ManagedObjectType(&gPropertyFilterDesc);
      Insert(b->propertyFilter);
      auto data = [](const DataTypeInfo* d) {
         auto* t = new DataObjectType(d);
         Insert(t);
         return t;
      };
      // The order matters: each description that names a base needs that base inserted before it,
      // and the same holds within gRuntimeFaultDescs.
      b->dynamicData = data(&gDynamicDataDesc);
      b->localizableMessage = data(&gLocalizableMessageDesc);
      b->methodFault = data(&gMethodFaultDesc);
      b->runtimeFault = data(&gRuntimeFaultDesc);
      for (size_t i = 0; gRuntimeFaultDescs[i] != nullptr; ++i)
         b->faults.push_back(data(gRuntimeFaultDescs[i]));
      // Assigned last, so the pointer never leads to a partly filled record.
      gBuiltins = b;
   });
}
} // namespace

template <>
Type* GetNoType<std::string>()
{
   EnsureBuiltins();
   return gBuiltins->string;
}
template <>
Type* GetNoType<long>()
{
   EnsureBuiltins();
   return gBuiltins->lng;
}
template <>
Type* GetNoType<int>()
{
   EnsureBuiltins();
   return gBuiltins->integer;
}
template <>
Type* GetNoType<bool>()
{
   EnsureBuiltins();
   return gBuiltins->boolean;
}
template <>
Type* GetNoType<DateTime>()
{
   EnsureBuiltins();
   return gBuiltins->dateTime;
}
template <>
Type* GetNoType<Binary>()
{
   EnsureBuiltins();
   return gBuiltins->binary;
}
template <>
Type* GetNoType<Any>()
{
   EnsureBuiltins();
   return gBuiltins->any;
}
template <>
Type* GetNoType<MoRef>()
{
   EnsureBuiltins();
   return gBuiltins->moRef;
}
// A function of its own because method names are held as std::string, for which GetNoType already
// answers with the plain string type.
Type* GetMethodNameType()
{
   EnsureBuiltins();
   return gBuiltins->methodName;
}
template <>
DataObjectType* GetDoType<DynamicData>()
{
   EnsureBuiltins();
   return gBuiltins->dynamicData;
}
template <>
DataObjectType* GetDoType<LocalizableMessage>()
{
   EnsureBuiltins();
   return gBuiltins->localizableMessage;
}
template <>
DataObjectType* GetDoType<MethodFault>()
{
   EnsureBuiltins();
   return gBuiltins->methodFault;
}
template <>
DataObjectType* GetDoType<RuntimeFault>()
{
   EnsureBuiltins();
   return gBuiltins->runtimeFault;
}

} // namespace Zulat

const Zulat::TypeInfo gSirexDynamicDataTypeInfo = {Zulat::KIND_DATA, "sirex.DynamicData", "DynamicData",
                                                   "sirex.version.version0"};
// Defined after gPropertyCollectorDesc, which is no problem because that record takes only its
// address.
const Zulat::TypeInfo gSirexQueryPropertyCollectorTypeInfo = {Zulat::KIND_MANAGED, "sirex.query.PropertyCollector",
                                                              "PropertyCollector", "sirex.query.version.version4"};
