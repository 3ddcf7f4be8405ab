#include "shared/TavError.h"

#include <atomic>
#include <optional>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/zulat/Any.h"
#include "platform/zulat/Array.h"
#include "platform/zulat/Format.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Primitive.h"
#include "shared/Path.h"
#include "shared/TavErrorFaults.h"
#include "shared/TavErrorStackFilter.h"
#include "shared/QuietTry.h"
#include "shared/TavLogger.h"
#include "shared/TavMsgFmt.h"
#include "shared/TavUUID.h"
#include "shared/TavUtil.h"

const TavError TavError::NONE;

// ---- body ----

TavErrorObj::TavErrorObj(TavErrorClass errorClass_, int code_)
   : errorClass(errorClass_),
     code(code_)
{}

TavErrorObj::~TavErrorObj() = default;

void TavErrorObj::DupWithoutMsgs(const TavErrorObj& src, Kernix::Ref<TavErrorObj>& out)
{
   Kernix::Ref<TavErrorObj> dup(new TavErrorObj(src.errorClass, src.code));
   dup->arguments = src.arguments;
   dup->flags = src.flags;
   dup->minimalLogs = src.minimalLogs;
   out = std::move(dup);
}

void TavErrorObj::Dup(const TavErrorObj& src, Kernix::Ref<TavErrorObj>& out)
{
   DupWithoutMsgs(src, out);
   out->messages = src.messages;
}

void TavErrorObj::SetArgument(const std::string& key, Kernix::Ref<Zulat::Any> value)
{
   arguments[key] = std::move(value);
}

std::string TavErrorObj::ArgsToString() const
{
   std::string text;
   for (const auto& [key, value] : arguments) {
      if (!text.empty()) {
         text += ", ";
      }
      text += "(" + key + ": " + Zulat::FormatObject(value.get(), 11) + ")";
   }
   if (!flags.empty()) {
      if (!text.empty()) {
         text += ", ";
      }
      text += "(flags: ";
      bool first = true;
      for (TavErrorFlag::FlagNum f : flags) {
         if (!first) {
            text += ", ";
         }
         first = false;
         const char* name = TavErrorFlag::ToString(f);
         text += name != nullptr ? name : std::to_string(static_cast<int>(f));
      }
      text += ")";
   }
   return text;
}

std::string TavErrorObj::Summarize() const
{
   const std::string joined = ConcatenateStrings(messages, "; ");
   const std::string args = ArgsToString();
   if (args.empty()) {
      return joined;
   }
   return "Error for " + args + ": " + joined;
}

namespace {

std::atomic<TavShared::StackFilter>& StackFilterSlot()
{
   static std::atomic<TavShared::StackFilter> slot{nullptr};
   return slot;
}

std::atomic<TavShared::KnownCause>& KnownCauseSlot()
{
   static std::atomic<TavShared::KnownCause> slot{nullptr};
   return slot;
}

// The error's own group, else the thread's.
std::string GroupOf(const TavErrorObj& obj)
{
   if (auto it = obj.arguments.find(TavErrorArg::kGroupId); it != obj.arguments.end()) {
      const auto* id = dynamic_cast<const Zulat::Primitive<std::string>*>(it->second.get());
      if (id != nullptr && !id->value.empty()) {
         return id->value;
      }
   }
   return Kernix::Service::GetLogContext("groupID");
}

} // namespace

void TavShared::SetStackFilter(StackFilter filter, KnownCause known)
{
   KnownCauseSlot().store(known, std::memory_order_release);
   StackFilterSlot().store(filter, std::memory_order_release);
}

std::string TavShared::SummaryForLine(const TavError& err, const std::string& groupId)
{
   const TavErrorObj* body = err.GetBody();
   if (body != nullptr && !body->messages.empty()) {
      if (KnownCause known = KnownCauseSlot().load(std::memory_order_acquire)) {
         const std::string group = groupId.empty() ? GroupOf(*body) : groupId;
         if (!group.empty() && known(group, body->messages.front())) {
            return body->messages.front();
         }
      }
   }
   return err.Summarize();
}

void TavErrorObj::PrintMessages(Kernix::Service::Logger* logger, int level) const
{
   if (logger == nullptr) {
      return;
   }
   const std::string header = arguments.empty() ? std::string("TavError") : "TavError for " + ArgsToString();
   // An error of a group printed on a thread that runs for no group (a
   // completion on a pool thread) is still written as the group's.
   std::optional<Kernix::Service::ScopedLogContext> groupContext;
   if (auto it = arguments.find(TavErrorArg::kGroupId); it != arguments.end()) {
      const auto* id = dynamic_cast<const Zulat::Primitive<std::string>*>(it->second.get());
      if (id != nullptr && !id->value.empty() && Kernix::Service::GetLogContext("groupID").empty()) {
         groupContext.emplace("groupID", id->value);
      }
   }
   bool minimized = minimalLogs;
   // Only a stack that is written counts as written.
   if (!minimized && !messages.empty() && logger->IsEnabled(level) && !TavLogger::ThisThreadIsQuiet()) {
      if (TavShared::StackFilter filter = StackFilterSlot().load(std::memory_order_acquire)) {
         // The error's own group is the thread's by now (above).
         const std::string group = Kernix::Service::GetLogContext("groupID");
         if (!group.empty()) {
            switch (filter(group, messages.front(), Kernix::Service::GetLogContext("opID"))) {
               case TavShared::StackPrint::Full: break;
               case TavShared::StackPrint::Line:
                  if (printed.load(std::memory_order_relaxed)) {
                     return;
                  }
                  minimized = true;
                  break;
               case TavShared::StackPrint::Nothing: return;
            }
         }
      }
   }
   if (logger->IsEnabled(level) && !TavLogger::ThisThreadIsQuiet()) {
      printed.store(true, std::memory_order_relaxed);
   }
   if (minimized) {
      if (logger->IsEnabled(level)) {
         logger->Log(level, "%1 (minimized): %2", header, messages.empty() ? std::string() : messages.front());
      }
      return;
   }
   if (logger->IsEnabled(level)) {
      logger->Log(level, "%1 stack:", header);
   }
   for (size_t i = 0; i < messages.size(); ++i) {
      if (logger->IsEnabled(level)) {
         logger->Log(level, "   [%1] %2", i, messages[i]);
      }
   }
}

// ---- handle ----

TavError TavError::New() { return TavError(new TavErrorObj(TavErrorClass::NONE, 0)); }

TavError TavError::NewIfNone(TavError& err)
{
   if (!err._obj) {
      err = New();
   }
   return err;
}

bool TavError::GetTavCode(TavErrorCode::ErrNum& out) const
{
   if (!IsClass(TavErrorClass::Tav)) {
      return false;
   }
   out = static_cast<TavErrorCode::ErrNum>(_obj->code);
   return true;
}

bool TavError::IsSameCode(const TavError& other) const
{
   return _obj && other._obj && _obj->errorClass == other._obj->errorClass && _obj->code == other._obj->code;
}

bool TavError::IsGeneric() const
{
   if (!_obj) {
      return true;
   }
   if (_obj->errorClass == TavErrorClass::Tav) {
      return !TavErrorCode::HasMethodFault(static_cast<TavErrorCode::ErrNum>(_obj->code));
   }
   return _obj->errorClass != TavErrorClass::SQLite;
}

void TavError::CopyOnWrite()
{
   KERNIX_ASSERT(_obj);
   if (_obj->GetRefCount() == 1) {
      return;
   }
   Kernix::Ref<TavErrorObj> dup;
   TavErrorObj::Dup(*_obj, dup);
   _obj = std::move(dup);
}

TavError TavError::Dup(const TavError& err)
{
   if (!err._obj) {
      return NONE;
   }
   TavError copy;
   TavErrorObj::Dup(*err._obj, copy._obj);
   return copy;
}

TavError TavError::DupWithoutMsgs(const TavError& err)
{
   if (!err._obj) {
      return NONE;
   }
   TavError copy;
   TavErrorObj::DupWithoutMsgs(*err._obj, copy._obj);
   return copy;
}

TavError& TavError::Comment(const std::string& text)
{
   if (_obj) {
      CopyOnWrite();
      _obj->Comment(text);
   }
   return *this;
}

void TavError::SetArgumentRef(const std::string& key, Kernix::Ref<Zulat::Any> value)
{
   CopyOnWrite();
   _obj->SetArgument(key, std::move(value));
}

const Zulat::Any* TavError::FindArgument(const std::string& key) const
{
   if (!_obj) {
      return nullptr;
   }
   auto it = _obj->arguments.find(key);
   return it == _obj->arguments.end() ? nullptr : it->second.get();
}

TavError& TavError::SetCloneArgument(const std::string& key, const Zulat::Any* value)
{
   if (_obj) {
      CopyOnWrite();
      _obj->SetArgument(key, value != nullptr ? Kernix::Ref<Zulat::Any>(value->_Clone()) : Kernix::Ref<Zulat::Any>());
   }
   return *this;
}

TavError& TavError::SetGroupID(const Tav_UUID& gid)
{
   if (!_obj) {
      return *this;
   }
   return SetGroupID(Kernix::ASPrint("%1", TavMsgFmt(gid)));
}

TavError& TavError::SetDiskID(const Tav_DiskUUID& did)
{
   if (!_obj) {
      return *this;
   }
   return SetPrimitiveArgument(TavErrorArg::kDiskId, Kernix::ASPrint("%1", TavMsgFmt(did)));
}

TavError& TavError::SetTask(const Zulat::MoRef* task) { return SetCloneArgument(TavErrorArg::kTask, task); }
TavError& TavError::SetObj(const Zulat::MoRef* obj) { return SetCloneArgument(TavErrorArg::kObj, obj); }
TavError& TavError::SetSpec(const Zulat::Any* spec) { return SetCloneArgument(TavErrorArg::kSpec, spec); }
TavError& TavError::SetWydDiskKeys(const Zulat::Array<int>* keys)
{
   return SetCloneArgument(TavErrorArg::kWydDiskKeys, keys);
}

TavError& TavError::SetPath(const Path& path)
{
   if (!_obj) {
      return *this;
   }
   if (path.IsValid()) {
      SetDatastore(path.Datastore());
      return SetPrimitiveArgument(TavErrorArg::kPathname, path.RelPath());
   }
   SetDatastore("<unknown>");
   return SetPrimitiveArgument(TavErrorArg::kPathname, std::string("<unknown>"));
}

TavError& TavError::SetFullBracketPath(const std::string& text)
{
   if (!_obj) {
      return *this;
   }
   std::string datastore;
   std::string relpath;
   if (Path::ParseBracketDsPath(text, datastore, relpath)) {
      SetDatastore("<unknown>");
      return SetPrimitiveArgument(TavErrorArg::kPathname, text);
   }
   SetDatastore(datastore);
   return SetPrimitiveArgument(TavErrorArg::kPathname, relpath);
}

std::optional<Kernix::Ref<Zulat::Any>> TavError::GetCloneArgument(const std::string& key) const
{
   if (!_obj) {
      return std::nullopt;
   }
   auto it = _obj->arguments.find(key);
   if (it == _obj->arguments.end()) {
      return std::nullopt;
   }
   if (!it->second) {
      return Kernix::Ref<Zulat::Any>();
   }
   return Kernix::Ref<Zulat::Any>(it->second->_Clone());
}

namespace {
template <class T>
std::optional<Kernix::Ref<T>> Narrowed(const std::optional<Kernix::Ref<Zulat::Any>>& v)
{
   if (!v) {
      return std::nullopt;
   }
   return Kernix::Ref<T>(dynamic_cast<T*>(v->get()));
}
} // namespace

std::optional<Kernix::Ref<Zulat::Any>> TavError::GetSpec() const { return GetCloneArgument(TavErrorArg::kSpec); }
std::optional<Kernix::Ref<Zulat::MoRef>> TavError::GetTask() const
{
   return Narrowed<Zulat::MoRef>(GetCloneArgument(TavErrorArg::kTask));
}
std::optional<Kernix::Ref<Zulat::MoRef>> TavError::GetObj() const
{
   return Narrowed<Zulat::MoRef>(GetCloneArgument(TavErrorArg::kObj));
}
std::optional<Kernix::Ref<Zulat::Array<int>>> TavError::GetWydDiskKeys() const
{
   return Narrowed<Zulat::Array<int>>(GetCloneArgument(TavErrorArg::kWydDiskKeys));
}
std::optional<std::string> TavError::GetOwnerID() const
{
   return GetPrimitiveArgument<std::string>(TavErrorArg::kOwnerId);
}
std::optional<std::string> TavError::GetHostID() const
{
   return GetPrimitiveArgument<std::string>(TavErrorArg::kHostId);
}
std::optional<std::string> TavError::GetID() const { return GetPrimitiveArgument<std::string>(TavErrorArg::kId); }
std::optional<std::string> TavError::GetInstanceID() const
{
   return GetPrimitiveArgument<std::string>(TavErrorArg::kInstanceId);
}
std::optional<std::string> TavError::GetDatastore() const
{
   return GetPrimitiveArgument<std::string>(TavErrorArg::kDatastore);
}

std::optional<Tav_UUID> TavError::GetGroupID() const
{
   auto text = GetPrimitiveArgument<std::string>(TavErrorArg::kGroupId);
   if (!text) {
      return std::nullopt;
   }
   Tav_UUID id = {};
   StringToGroupID(*text, id);
   return id;
}

std::optional<Tav_DiskUUID> TavError::GetDiskID() const
{
   auto text = GetPrimitiveArgument<std::string>(TavErrorArg::kDiskId);
   if (!text) {
      return std::nullopt;
   }
   Tav_DiskUUID id = {};
   StringToDiskID(*text, id);
   return id;
}

std::optional<Path> TavError::GetPath() const
{
   auto ds = GetPrimitiveArgument<std::string>(TavErrorArg::kDatastore);
   auto rel = GetPrimitiveArgument<std::string>(TavErrorArg::kPathname);
   if (!ds || !rel) {
      return std::nullopt;
   }
   return Path(*ds, *rel);
}

TavError& TavError::SetCode(TavErrorCode::ErrNum code)
{
   KERNIX_ASSERT(_obj);
   CopyOnWrite();
   _obj->errorClass = TavErrorClass::Tav;
   _obj->code = code;
   _obj->minimalLogs = false;
   _obj->Comment(Kernix::ASPrint("Code set to: %1", _obj->GetCodeString()));
   return *this;
}

TavError& TavError::SetFlag(TavErrorFlag::FlagNum flag)
{
   KERNIX_ASSERT(_obj);
   CopyOnWrite();
   _obj->flags.insert(flag);
   const char* name = TavErrorFlag::ToString(flag);
   _obj->Comment(Kernix::ASPrint("Set error flag: %1", name != nullptr ? name : "(unknown)"));
   return *this;
}

std::string TavError::Summarize() const { return _obj ? _obj->Summarize() : std::string("No error"); }

void TavError::PrintMessages() const
{
   if (_obj) {
      _obj->PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_ERROR);
   }
}

void TavError::PrintMessages(Kernix::Service::Logger* logger, int level) const
{
   if (_obj) {
      _obj->PrintMessages(logger, level);
   }
}

void TavError::SetMinimalLogs() const
{
   if (_obj) {
      _obj->SetMinimalLogs();
   }
}

void TavError::Ignored(Kernix::Service::Logger* logger, int level)
{
   if (!_obj) {
      return;
   }
   Comment("Ignored error.");
   _obj->PrintMessages(logger != nullptr ? logger : TavLogger::MainLog(), level);
}

void TavError::PanicIfErr(const std::string& message) const
{
   if (!_obj) {
      return;
   }
   _obj->PrintMessages(TavLogger::MainLog(), Kernix::Service::Logger::LEVEL_PANIC);
   Kernix::PanicExit(message.empty() ? std::string("Unrecoverable error encountered.") : message);
}
