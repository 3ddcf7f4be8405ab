// The error value of the whole system.
//
// A TavError is a handle: empty means success (TavError::NONE); otherwise it
// refers to a reference-counted TavErrorObj that records the error class and
// code, a stack of comments ("While ..."), named arguments that identify the
// objects involved, flags that steer retries and reporting, and a mark that
// shortens its log output.
//
// Thread safety: a handle is a value and is used by one thread at a time.
// Handles that share a body may be used on different threads: every change
// first makes the body private (copy-on-write), so a change through one
// handle is never seen through another. SetMinimalLogs is the one exception
// and changes the shared body in place.
//
// Comments and argument setters on success do nothing and return the handle,
// so a caller may comment every result without testing it first:
//   return err.Comment("While opening group %1", TavMsgFmt(gid));
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"
#include "platform/zulat/Primitive.h"
#include "platform/liberrors/LibErrors.h"
#include "shared/TavErrorClass.h"
#include "shared/TavErrorCode.h"
#include "shared/TavErrorFlag.h"

struct sqlite3;

namespace Kernix {
class Exception;
namespace Service {
class Logger;
}
} // namespace Kernix

namespace Zulat {
class DynamicData;
class MoRef;
class MethodFault;
template <class T>
class Array;
} // namespace Zulat


class Path;
struct Tav_UUID;
struct Tav_DiskUUID;

// Argument keys of the standard setters. Most of them are property names of
// the API faults, so an argument reaches the fault property of the same name.
namespace TavErrorArg {
inline constexpr const char* kDatastore = "datastoreUUID";
inline constexpr const char* kPathname = "pathname";
inline constexpr const char* kGroupId = "groupId";
inline constexpr const char* kDiskId = "diskId";
inline constexpr const char* kOwnerId = "ownerId";
inline constexpr const char* kHostId = "hostId";
inline constexpr const char* kId = "id";
inline constexpr const char* kInstanceId = "instanceId";
inline constexpr const char* kState = "state";
inline constexpr const char* kVmId = "vmID";
inline constexpr const char* kSpec = "spec";
inline constexpr const char* kTask = "task";
inline constexpr const char* kObj = "obj";
inline constexpr const char* kWydDiskKeys = "wydDiskKeys";
inline constexpr const char* kReason = "reason";
inline constexpr const char* kMaxIndependentInstances = "maxIndependentInstances";
} // namespace TavErrorArg

// The body of a failed TavError. Normally reached only through TavError.
class TavErrorObj : public Kernix::ObjectImpl {
public:
   using ArgumentMap = std::map<std::string, Kernix::Ref<Zulat::Any>>;

   TavErrorObj(TavErrorClass errorClass, int code);
   ~TavErrorObj() override;

   // A new body in `out` with src's class, code, arguments (sharing the value
   // references), flags and minimal-log mark, and no messages.
   static void DupWithoutMsgs(const TavErrorObj& src, Kernix::Ref<TavErrorObj>& out);
   // As DupWithoutMsgs, then src's messages in order.
   static void Dup(const TavErrorObj& src, Kernix::Ref<TavErrorObj>& out);

   void Comment(const std::string& text) { messages.push_back(text); }
   // Inserts or replaces the value under `key` (an empty reference is kept).
   void SetArgument(const std::string& key, Kernix::Ref<Zulat::Any> value);
   const ArgumentMap& GetArguments() const { return arguments; }

   std::string GetCodeString() const { return errorClass.CodeToString(code); }
   // "(key: value), ..." then "(flags: a, b)"; empty with neither.
   std::string ArgsToString() const;
   // "Error for <args>: " (when there are arguments) + the comments joined
   // by "; ".
   std::string Summarize() const;
   // "<header> stack:" then "   [i] <comment>" per comment, or one
   // "<header> (minimized): <oldest comment>" line with the minimal-log mark.
   // Each line is written only when the logger's level is at least `level`.
   void PrintMessages(Kernix::Service::Logger* logger, int level) const;

   void SetMinimalLogs() { minimalLogs = true; }

   // API error objects are the API's "tav.replica.TavApiError" data objects,
   // handled through the runtime's property tables.
   // Adds api's messages, flags and arguments; an argument key already
   // present keeps its value.
   void FromApiError(const Zulat::DynamicData* api);
   Kernix::Ref<Zulat::DynamicData> ToApiError() const;

   TavErrorClass errorClass;
   int32_t code;
   std::vector<std::string> messages; // oldest first
   ArgumentMap arguments;
   std::set<TavErrorFlag::FlagNum> flags;
   bool minimalLogs = false;
   // Written already by an earlier print (in full or as its line): the
   // layers that pass the same failure on add nothing more of it where a
   // group's filter writes its cause as one line.
   mutable std::atomic<bool> printed{false};
};

class TavError {
public:
   TavError() = default;
   TavError(TavErrorObj* obj)
      : _obj(obj)
   {} // NOLINT: handles wrap bodies implicitly

   static const TavError NONE;

   bool operator==(const TavError& other) const { return _obj.get() == other._obj.get(); }
   bool operator!=(const TavError& other) const { return _obj.get() != other._obj.get(); }
   // True for a failure.
   explicit operator bool() const { return static_cast<bool>(_obj); }
   bool IsError() const { return static_cast<bool>(_obj); }
   bool IsSuccess() const { return !_obj; }

   TavErrorObj* GetBody() const { return _obj.get(); }

   // ---- factories (a new body each; see TavErrorFactories.cpp) ----
   // The generic failure: class NONE, code 0, no comment.
   static TavError New();
   // Assigns New() to `err` when it is success; returns a copy of `err`.
   static TavError NewIfNone(TavError& err);
   static TavError NewTav(TavErrorCode::ErrNum code);
   static TavError NewErrno(int err);
   static TavError NewSQLite(int rc, sqlite3* db);
   static TavError NewUq(int status);
   static TavError NewHvk(HVK_ReturnStatus status);
   static TavError New(const Kernix::Exception& e);
   // Success when `ec` reports no failure.
   static TavError New(const boost::system::error_code& ec, const std::string& context);
   static TavError NewMissingImpl();
   static TavError NewTrusLib(uint64_t code, const Path& path);
   static TavError NewParvLib(uint32_t code, const Path& path);
   static TavError NewNepIO(NepIOResult result, const Path& path);
   static TavError NewOLT(OltErrorCode code, uint64_t extended, const std::string& host);

   // Library-code mappings onto the system's codes and flags. They change
   // `err`, which must hold an error.
   static void ClassifyErrno(TavError& err, int errnum);
   static void ClassifyNepIOResult(TavError& err, uint32_t result);
   static void ClassifyTrusLibError(TavError& err, uint64_t code);
   static void ClassifyParvLibError(TavError& err, uint32_t code);

   // ---- tests ----
   bool IsClass(TavErrorClass c) const { return _obj && _obj->errorClass == c; }
   bool Is(TavErrorClass c, int code) const { return _obj && _obj->errorClass == c && _obj->code == code; }
   bool GetTavCode(TavErrorCode::ErrNum& out) const;
   bool IsSameCode(const TavError& other) const;
   bool IsTavCode(TavErrorCode::ErrNum code) const { return Is(TavErrorClass::Tav, code); }
   bool HasFlag(TavErrorFlag::FlagNum flag) const { return _obj && _obj->flags.count(flag) != 0; }
   // Whether the error says nothing specific: success, a class other than
   // TAV or SQLite, or a TAV code without an API fault.
   bool IsGeneric() const;

   // ---- comments ----
   TavError& Comment(const std::string& text);
   TavError& Comment(const char* text) { return Comment(std::string(text)); }
   // Formats with numbered placeholders ("%1" is the first argument).
   template <typename... Args>
   TavError& Comment(const char* format, const Args&... args)
   {
      if (!_obj) {
         return *this;
      }
      return Comment(Kernix::ASPrint(format, args...));
   }

   // ---- arguments ----
   // Stores the value boxed as a managed primitive of type T.
   template <typename T>
   TavError& SetPrimitiveArgument(const std::string& key, const T& value)
   {
      if (_obj) {
         SetArgumentRef(key, Kernix::Ref<Zulat::Any>(new Zulat::Primitive<T>(value)));
      }
      return *this;
   }
   TavError& SetPrimitiveArgument(const std::string& key, const char* value)
   {
      return SetPrimitiveArgument(key, std::string(value));
   }
   TavError& SetCloneArgument(const std::string& key, const Zulat::Any* value);
   TavError& SetDatastore(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kDatastore, v); }
   TavError& SetOwnerID(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kOwnerId, v); }
   TavError& SetHostID(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kHostId, v); }
   TavError& SetID(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kId, v); }
   TavError& SetInstanceID(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kInstanceId, v); }
   TavError& SetState(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kState, v); }
   TavError& SetVmID(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kVmId, v); }
   TavError& SetGroupID(const std::string& v) { return SetPrimitiveArgument(TavErrorArg::kGroupId, v); }
   TavError& SetGroupID(const Tav_UUID& gid);
   TavError& SetDiskID(const Tav_DiskUUID& did);
   TavError& SetTask(const Zulat::MoRef* task);
   TavError& SetObj(const Zulat::MoRef* obj);
   TavError& SetSpec(const Zulat::Any* spec);
   TavError& SetWydDiskKeys(const Zulat::Array<int>* keys);
   // The path's datastore and relative path, or "<unknown>" for both when
   // the path is invalid.
   TavError& SetPath(const Path& path);
   // Parses a bracketed path; on failure "<unknown>" and the whole text.
   TavError& SetFullBracketPath(const std::string& text);

   // Absent for success or a missing key.
   std::optional<Kernix::Ref<Zulat::Any>> GetCloneArgument(const std::string& key) const;
   // Absent also when the value under `key` is not a primitive of type T.
   template <typename T>
   std::optional<T> GetPrimitiveArgument(const std::string& key) const
   {
      const auto* prim = dynamic_cast<const Zulat::Primitive<T>*>(FindArgument(key));
      if (prim == nullptr) {
         return std::nullopt;
      }
      if constexpr (std::is_enum_v<T>) {
         return prim->GetValue();
      } else {
         return prim->value;
      }
   }
   std::optional<Kernix::Ref<Zulat::Any>> GetSpec() const;
   std::optional<Kernix::Ref<Zulat::MoRef>> GetTask() const;
   std::optional<Kernix::Ref<Zulat::MoRef>> GetObj() const;
   std::optional<Kernix::Ref<Zulat::Array<int>>> GetWydDiskKeys() const;
   std::optional<std::string> GetOwnerID() const;
   std::optional<std::string> GetHostID() const;
   std::optional<std::string> GetID() const;
   std::optional<std::string> GetInstanceID() const;
   std::optional<std::string> GetDatastore() const;
   std::optional<Tav_UUID> GetGroupID() const;
   std::optional<Tav_DiskUUID> GetDiskID() const;
   // Present only when both the datastore and the path name are.
   std::optional<Path> GetPath() const;

   // ---- code and flags (REQUIRES: the handle holds an error) ----
   // Class TAV with `code`; clears the minimal-log mark; comments
   // "Code set to: <text>".
   TavError& SetCode(TavErrorCode::ErrNum code);
   // Comments "Set error flag: <name>", also when the flag was set already.
   TavError& SetFlag(TavErrorFlag::FlagNum flag);

   // ---- duplication ----
   void CopyOnWrite();
   static TavError Dup(const TavError& err);
   static TavError DupWithoutMsgs(const TavError& err);

   // ---- text ----
   // "No error" for success.
   std::string Summarize() const;
   // To "Main" at level 3.
   void PrintMessages() const;
   void PrintMessages(Kernix::Service::Logger* logger, int level) const;
   void SetMinimalLogs() const;
   // For an error the caller chooses not to propagate: comments
   // "Ignored error." and prints it (to "Main" without a logger).
   void Ignored(Kernix::Service::Logger* logger = nullptr, int level = Kernix::Service::Logger::LEVEL_INFO);
   // Ends the process on an error after printing it to "Main" at level 2.
   void PanicIfErr(const std::string& message = "") const;

   // ---- conversions (see TavErrorConversions.cpp) ----
   // A new fault for a failure; empty for success.
   Kernix::Ref<Zulat::MethodFault> GetZulatFault() const;
   // Returns on success; throws the fault of a failure.
   void ThrowZulatExc();
   // A new "tav.replica.TavApiError", never empty; versions 1.163.
   Kernix::Ref<Zulat::DynamicData> ToApiError() const;
   // Success when the object carries no error class.
   static TavError FromApiError(const Zulat::DynamicData* api);
   // Base64 of the SOAP text of ToApiError.
   std::string Serialize() const;
   // The generic "On deserializing API error" error for text that is no
   // serialised error; never throws for bad input.
   static TavError Deserialize(const std::string& text);

private:
   // Makes the body private and stores the value under `key`.
   void SetArgumentRef(const std::string& key, Kernix::Ref<Zulat::Any> value);
   // The stored value, or null for success, a missing key or an empty value.
   const Zulat::Any* FindArgument(const std::string& key) const;

   Kernix::Ref<TavErrorObj> _obj;
};

// Several errors of one operation folded into one.
class TavErrorSet {
public:
   // Keeps a copy of the handle; success is ignored.
   void Append(const TavError& error)
   {
      if (error.IsError()) {
         _errors.push_back(error);
      }
   }
   bool Empty() const { return _errors.empty(); }
   size_t Size() const { return _errors.size(); }
   // Success for none; the error itself for one; otherwise the first
   // specific error's class, code, flags and arguments with a summary of
   // every error as comments.
   TavError SummaryError() const;

private:
   std::vector<TavError> _errors;
};
