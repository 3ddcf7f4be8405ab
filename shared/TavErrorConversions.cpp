// The forms an error takes at the edges: API faults at the managed-object
// boundary, API error objects and their Base64 SOAP text between servers
// and through the data-protection daemon, and folded summaries.
#include <limits>
#include <optional>
#include <map>
#include <mutex>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/StringUtil.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/DynamicData.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Primitive.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/Soap.h"
#include "platform/zulat/Type.h"
#include "shared/ClientFailureLog.h"
#include "shared/TavError.h"
#include "shared/TavErrorFaults.h"
#include "shared/TavLogger.h"
#include "types/TavReplica.h"

namespace {

constexpr const char* kApiErrorType = "tav.replica.TavApiError";
constexpr const char* kApiErrorArgType = "tav.replica.TavApiError.Arg";
constexpr size_t kMaxFaultMessage = 12288;
constexpr size_t kFaultMessageHalf = 6144;

struct ClassName {
   TavErrorClass errorClass;
   const char* apiName;
};

// One to one; "errorClassLast" names no class.
const ClassName kClassNames[] = {
   {TavErrorClass::NONE, "none"},       {TavErrorClass::Tav, "tav"},       {TavErrorClass::Errno, "os"},
   {TavErrorClass::OLT, "olt"},         {TavErrorClass::SQLite, "sqlite"}, {TavErrorClass::ParvLib, "parvlib"},
   {TavErrorClass::TrusLib, "truslib"}, {TavErrorClass::NepIO, "nepio"},   {TavErrorClass::Hvk, "hvk"},
   {TavErrorClass::Uq, "uq"},
};

const char* ApiClassName(TavErrorClass c)
{
   for (const ClassName& n : kClassNames) {
      if (n.errorClass == c) {
         return n.apiName;
      }
   }
   return "none";
}

// An API class value outside the table (errorClassLast, or a value of a
// newer peer) reads as the generic class rather than as no class at all.
TavErrorClass ClassFromApiName(const std::string& name)
{
   for (const ClassName& n : kClassNames) {
      if (name == n.apiName) {
         return n.errorClass;
      }
   }
   return TavErrorClass::NONE;
}

const Zulat::Property* FindProperty(const Zulat::DynamicData* obj, const char* name)
{
   const Zulat::DataObjectType* type = obj->_GetDataType();
   return type != nullptr ? type->GetProperty(name) : nullptr;
}

void SetProperty(Zulat::DynamicData* obj, const char* name, Zulat::Any* value)
{
   Kernix::Ref<Zulat::Any> keep(value);
   if (const Zulat::Property* prop = FindProperty(obj, name)) {
      prop->SetValue(obj, value);
   }
}

Kernix::Ref<Zulat::Any> GetProperty(const Zulat::DynamicData* obj, const char* name)
{
   const Zulat::Property* prop = FindProperty(obj, name);
   return prop != nullptr ? prop->GetValue(obj) : Kernix::Ref<Zulat::Any>();
}

// The class value as text, whether the property is an enumeration or text.
std::optional<std::string> GetClassText(const Zulat::DynamicData* api)
{
   Kernix::Ref<Zulat::Any> v = GetProperty(api, "codeClass");
   if (!v) {
      return std::nullopt;
   }
   if (const auto* e = dynamic_cast<const Zulat::EnumValue*>(v.get())) {
      try {
         return std::string(e->GetEnumType()->GetTag(e->GetOrdinal()));
      } catch (const Kernix::Exception&) {
         return std::string();
      }
   }
   if (const auto* s = dynamic_cast<const Zulat::Primitive<std::string>*>(v.get())) {
      return s->value;
   }
   return std::string();
}

void SetClassText(Zulat::DynamicData* api, const char* text)
{
   const Zulat::Property* prop = FindProperty(api, "codeClass");
   if (prop == nullptr) {
      return;
   }
   if (const auto* e = dynamic_cast<const Zulat::EnumType*>(prop->GetType())) {
      Kernix::Ref<Zulat::Any> box(e->GetFuncs().createBox(e->GetValue(text)));
      prop->SetValue(api, box.get());
   } else {
      Kernix::Ref<Zulat::Any> box(new Zulat::Primitive<std::string>(text));
      prop->SetValue(api, box.get());
   }
}

Kernix::Ref<Zulat::DynamicData> NewDataObject(const char* typeName)
{
   Zulat::Type* type = Zulat::FindTypeByName(typeName);
   Kernix::Ref<Zulat::Any> instance(type != nullptr ? type->CreateInstance() : nullptr);
   auto* data = dynamic_cast<Zulat::DynamicData*>(instance.get());
   if (data == nullptr) {
      return Kernix::Ref<Zulat::DynamicData>(new Zulat::DynamicData());
   }
   return Kernix::Ref<Zulat::DynamicData>(data);
}

std::string CutFaultMessage(const std::string& text)
{
   if (text.size() <= kMaxFaultMessage) {
      return text;
   }
   return text.substr(0, kFaultMessageHalf) + "...\n..." + text.substr(text.size() - kFaultMessageHalf);
}

} // namespace

Kernix::Ref<Zulat::MethodFault> TavError::GetZulatFault() const
{
   if (!_obj) {
      return {};
   }
   Kernix::Ref<Zulat::MethodFault> fault;
   if (_obj->errorClass == TavErrorClass::Tav) {
      if (_obj->code == TavErrorCode::TooManyIndependentInstances) {
         fault = NewApiFault("TooManyIndependentInstancesFault");
         if (fault) {
            const auto max = GetPrimitiveArgument<int32_t>(TavErrorArg::kMaxIndependentInstances);
            SetProperty(fault.get(), "maxSupportedIndependentInstances", new Zulat::Primitive<long>(max.value_or(0)));
         }
      } else {
         fault = TavErrorCode::NewMethodFault(static_cast<TavErrorCode::ErrNum>(_obj->code));
      }
   }
   if (!fault) {
      fault = NewApiFault("TavRuntimeFault");
   }
   if (!fault) {
      fault = new Zulat::RuntimeFault();
   }
   fault->SetMessage(CutFaultMessage(Summarize()));

   for (const auto& [key, value] : _obj->arguments) {
      const Zulat::Property* prop = FindProperty(fault.get(), key.c_str());
      // An empty value has nothing to give the fault, and on a required
      // member it would make the runtime refuse the whole conversion.
      if (prop == nullptr || !value) {
         continue;
      }
      Kernix::Ref<Zulat::Any> given = value;
      // A reason kept as its enumeration goes into a fault member that holds
      // the reason's text.
      if (const auto* e = dynamic_cast<const Zulat::EnumValue*>(value.get());
          e != nullptr && prop->GetType() == Zulat::GetNoType<std::string>()) {
         given = new Zulat::Primitive<std::string>(e->GetEnumType()->GetTag(e->GetOrdinal()));
      }
      try {
         prop->SetValue(fault.get(), given.get());
      } catch (const Kernix::TypeMismatchException& e) {
         Kernix::Service::Logger* log = TavLogger::MainLog();
         if (log->GetLevel() > Kernix::Service::Logger::LEVEL_PANIC) {
            log->Log(Kernix::Service::Logger::LEVEL_ERROR, "Type mismatch when setting SIREX fault property %1: %2",
                     key, e);
         }
      }
   }
   return fault;
}

void TavError::ThrowZulatExc()
{
   if (!_obj) {
      return;
   }
   Kernix::Ref<Zulat::MethodFault> fault = GetZulatFault();
   const Zulat::DataObjectType* type = fault->_GetDataType();
   const char* typeName = type != nullptr ? type->GetName() : "<unregistered>";
   Comment("Error converted to Zulat fault %1", typeName);
   // A client's call that fails the same way over and over is written in
   // full the first few times, then counted. A caller not logged in has no
   // name of its own (each of its calls may come in a new session): those
   // are counted together.
   bool inFull = true;
   const Zulat::Activation* call = Zulat::GetCurrentActivation();
   if (call != nullptr && call->session != nullptr) {
      Kernix::Ref<Kernix::SessionAuthData> auth = call->session->GetAuthData();
      const std::string client = auth ? "user " + auth->GetUserName() : std::string("callers not logged in");
      const std::string cause =
         Kernix::ASPrint("%1 (%2, %3 %4)", call->method != nullptr ? call->method->GetName() : "?", typeName,
                         ApiClassName(_obj->errorClass), _obj->code);
      inFull = ClientFailureLog::Admit(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING, client, cause);
   }
   if (inFull) {
      PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_WARNING);
   }
   fault->Throw();
}

Kernix::Ref<Zulat::DynamicData> TavErrorObj::ToApiError() const
{
   Kernix::Ref<Zulat::DynamicData> api = NewDataObject(kApiErrorType);
   SetClassText(api.get(), ApiClassName(errorClass));
   SetProperty(api.get(), "code", new Zulat::Primitive<long>(code));

   auto* msgs = new Zulat::Array<std::string>(messages);
   SetProperty(api.get(), "messages", msgs);
   auto* flagArray = new Zulat::Array<long>();
   for (TavErrorFlag::FlagNum f : flags) {
      flagArray->push_back(f);
   }
   SetProperty(api.get(), "flags", flagArray);

   const Zulat::Property* argsProp = FindProperty(api.get(), "args");
   const auto* argType = dynamic_cast<const Zulat::DataObjectType*>(Zulat::FindTypeByName(kApiErrorArgType));
   if (argsProp != nullptr && argType != nullptr) {
      Kernix::Ref<Zulat::DataArrayBase> argArray(argType->CreateArray());
      for (const auto& [key, value] : arguments) {
         Kernix::Ref<Zulat::DynamicData> arg = NewDataObject(kApiErrorArgType);
         SetProperty(arg.get(), "key", new Zulat::Primitive<std::string>(key));
         SetProperty(arg.get(), "value", value.get());
         argArray->AppendItem(arg.get());
      }
      argsProp->SetValue(api.get(), argArray.get());
   }
   return api;
}

Kernix::Ref<Zulat::DynamicData> TavError::ToApiError() const
{
   Kernix::Ref<Zulat::DynamicData> api = _obj ? _obj->ToApiError() : NewDataObject(kApiErrorType);
   SetProperty(api.get(), "majorVersion", new Zulat::Primitive<long>(1));
   SetProperty(api.get(), "minorVersion", new Zulat::Primitive<long>(163));
   return api;
}

void TavErrorObj::FromApiError(const Zulat::DynamicData* api)
{
   if (Kernix::Ref<Zulat::Any> v = GetProperty(api, "messages")) {
      if (const auto* arr = dynamic_cast<const Zulat::Array<std::string>*>(v.get())) {
         for (const std::string& m : arr->values) {
            messages.push_back(m);
         }
      }
   }
   if (Kernix::Ref<Zulat::Any> v = GetProperty(api, "flags")) {
      if (const auto* arr = dynamic_cast<const Zulat::Array<long>*>(v.get())) {
         // A peer may send numbers that are no flag of ours: nothing here
         // could act on them, and they would only show as bare numbers. The
         // whole number is checked, so that one beyond 32 bits does not
         // read as the flag its low bits name.
         for (long f : arr->values) {
            if (f < std::numeric_limits<int32_t>::min() || f > std::numeric_limits<int32_t>::max()) {
               continue;
            }
            const auto flag = static_cast<TavErrorFlag::FlagNum>(static_cast<int32_t>(f));
            if (TavErrorFlag::ToString(flag) != nullptr) {
               flags.insert(flag);
            }
         }
      }
   }
   if (Kernix::Ref<Zulat::Any> v = GetProperty(api, "args")) {
      if (const auto* arr = dynamic_cast<const Zulat::ArrayBase*>(v.get())) {
         for (size_t i = 0; i < arr->GetLength(); ++i) {
            Kernix::Ref<Zulat::Any> item = arr->GetItem(i);
            const auto* arg = dynamic_cast<const Zulat::DynamicData*>(item.get());
            if (arg == nullptr) {
               continue;
            }
            Kernix::Ref<Zulat::Any> key = GetProperty(arg, "key");
            const auto* keyText = dynamic_cast<const Zulat::Primitive<std::string>*>(key.get());
            if (keyText == nullptr) {
               continue;
            }
            arguments.emplace(keyText->value, GetProperty(arg, "value"));
         }
      }
   }
}

TavError TavError::FromApiError(const Zulat::DynamicData* api)
{
   if (api == nullptr) {
      return NONE;
   }
   const std::optional<std::string> classText = GetClassText(api);
   if (!classText) {
      return NONE;
   }
   int32_t code = 0;
   std::optional<long> foreignCode;
   if (Kernix::Ref<Zulat::Any> v = GetProperty(api, "code")) {
      if (const auto* c = dynamic_cast<const Zulat::Primitive<long>*>(v.get())) {
         // The whole number is checked, as the flags are: one beyond 32 bits
         // is no code of this server, whatever its low bits name.
         if (c->value < std::numeric_limits<int32_t>::min() || c->value > std::numeric_limits<uint32_t>::max()) {
            foreignCode = c->value;
         } else {
            code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(c->value)));
         }
      }
   }
   TavError err(new TavErrorObj(foreignCode ? TavErrorClass::NONE : ClassFromApiName(*classText), code));
   err._obj->FromApiError(api);
   if (foreignCode)
      err.Comment("The peer's error code %1 (class %2) is no code of this server", *foreignCode, *classText);
   return err;
}

std::string TavError::Serialize() const
{
   Kernix::Ref<Zulat::DynamicData> api = ToApiError();
   const std::string xml = Zulat::SerializeObjectToSoap(api.get(), Tav::Replica::officialVersions.version);
   return Kernix::StringUtil::Base64Encode(xml);
}

TavError TavError::Deserialize(const std::string& text)
{
   try {
      // The text comes from the data-protection daemon; text that is not
      // Base64 is as undecodable as text that is not an API error.
      const std::string xml = Kernix::StringUtil::Base64Decode(text);
      Kernix::Ref<Zulat::Any> obj;
      Zulat::DeserializeSoapToObject(xml, obj);
      const Zulat::DynamicData* api = Zulat::Narrow<Tav::Replica::TavApiError>(obj.get());
      if (api == nullptr) {
         throw Kernix::InvalidArgumentException("no API error object");
      }
      return FromApiError(api);
   } catch (const Kernix::Exception& e) {
      Kernix::Service::Logger* delta = TavLogger::DeltaLog();
      if (delta->GetLevel() > Kernix::Service::Logger::LEVEL_PANIC) {
         delta->Log(Kernix::Service::Logger::LEVEL_ERROR, "Cannot deserialize api error: %1, %2", e, text);
      }
      return New().Comment("On deserializing API error").Comment(text);
   }
}

TavError TavErrorSet::SummaryError() const
{
   if (_errors.empty()) {
      return TavError::NONE;
   }
   if (_errors.size() == 1) {
      return _errors.front();
   }
   const TavError* base = &_errors.front();
   for (const TavError& e : _errors) {
      if (!e.IsGeneric()) {
         base = &e;
         break;
      }
   }
   TavError summary = TavError::DupWithoutMsgs(*base);
   const size_t n = _errors.size();
   summary.Comment("Multiple (%1) errors encountered", n);
   for (size_t i = 0; i < n; ++i) {
      summary.Comment("Error %1 of %2: %3", i + 1, n, _errors[i].Summarize());
   }
   return summary;
}
