#include "server/config/TavConfigManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <strings.h>

#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace {

std::atomic<TavConfigManager*> sInstance{nullptr};

Kernix::Service::Logger* Log() { return TavLogger::ConfigManagerLog(); }

// ---- the configuration node, one read and one write per value type ----
// Unsigned values are stored as 64-bit signed numbers and read back as
// 32-bit unsigned ones, so that every uint32 round-trips.

template <typename T>
void WriteConfig(Kernix::Service::Config* config, const std::string& key, const T& v)
{
   config->SetValue(key, v);
}
void WriteConfig(Kernix::Service::Config* config, const std::string& key, unsigned int v)
{
   config->SetInt64(key, static_cast<int64_t>(v));
}
void WriteConfig(Kernix::Service::Config* config, const std::string& key, long v)
{
   config->SetInt64(key, static_cast<int64_t>(v));
}

// ---- parsing: the whole text must be one number of the type's range ----

TavError ParseFailure(const char* kind, const std::string& text)
{
   TavError err = TavError::New();
   err.Comment("Can't parse %1 to %2", text, kind);
   return err;
}

// strtoll in base 10 over the whole text: leading white space and a sign are
// allowed, nothing may follow the digits. A text without digits (the empty
// one included) is no number: read as 0 it would, for instance, make the task
// tracker drop every finished task at once.
enum class IntegerText { Number, NoNumber, OutOfRange };

IntegerText ParseInteger(const std::string& text, long long& out)
{
   const char* begin = text.c_str();
   char* end = nullptr;
   errno = 0;
   long long v = std::strtoll(begin, &end, 10);
   if (end == begin || *end != '\0')
      return IntegerText::NoNumber;
   if (errno == ERANGE)
      return IntegerText::OutOfRange;
   out = v;
   return IntegerText::Number;
}

// A number the kind cannot hold is refused like a text with no number: kept
// in part (the low 32 bits, or the nearest limit) it would be a value nobody
// asked for, reported as set.
template <typename Kind>
TavError ParseRanged(const std::string& text, const char* kind, Kind& v)
{
   long long n = 0;
   IntegerText read = ParseInteger(text, n);
   if (read == IntegerText::NoNumber)
      return ParseFailure(kind, text);
   constexpr long long lo = static_cast<long long>(std::numeric_limits<Kind>::min());
   constexpr unsigned long long hi = static_cast<unsigned long long>(std::numeric_limits<Kind>::max());
   if (read == IntegerText::OutOfRange || n < lo || (n > 0 && static_cast<unsigned long long>(n) > hi)) {
      TavError err = ParseFailure(kind, text);
      return err.Comment("%1 lies outside %2 to %3", text, std::to_string(lo), std::to_string(hi));
   }
   v = static_cast<Kind>(n);
   return TavError::NONE;
}

template <typename T>
const char* KindName();
template <>
const char* KindName<bool>()
{
   return "bool";
}
template <>
const char* KindName<int>()
{
   return "int";
}
template <>
const char* KindName<unsigned int>()
{
   return "unsigned";
}
template <>
const char* KindName<long>()
{
   return "long";
}
template <>
const char* KindName<double>()
{
   return "double";
}
template <>
const char* KindName<std::string>()
{
   return "string";
}

TavError ParseValue(const std::string& text, bool& v)
{
   if (strcasecmp(text.c_str(), "true") == 0) {
      v = true;
   } else if (strcasecmp(text.c_str(), "false") == 0) {
      v = false;
   } else {
      return ParseFailure("bool", text);
   }
   return TavError::NONE;
}

TavError ParseValue(const std::string& text, int& v) { return ParseRanged(text, "int", v); }

TavError ParseValue(const std::string& text, unsigned int& v) { return ParseRanged(text, "uint32", v); }

TavError ParseValue(const std::string& text, long& v) { return ParseRanged(text, "Long", v); }

TavError ParseValue(const std::string& text, double& v)
{
   // strtod over the whole text, with its decimal, exponent, hexadecimal,
   // infinity and not-a-number forms; a text without a number is refused.
   const char* begin = text.c_str();
   char* end = nullptr;
   double d = std::strtod(begin, &end);
   if (end == begin || *end != '\0')
      return ParseFailure("double", text);
   v = d;
   return TavError::NONE;
}

TavError ParseValue(const std::string& text, std::string& v)
{
   v = text;
   return TavError::NONE;
}

// What a stored file holds is read as it always was: a long past the 64-bit
// range takes the nearest limit, as the C library's conversion gives it
// (what a caller sends now is refused instead). Other kinds read as a
// caller's text does.
template <typename T>
TavError ParseStoredValue(const std::string& text, T& v)
{
   return ParseValue(text, v);
}

template <>
TavError ParseStoredValue(const std::string& text, long& v)
{
   long long n = 0;
   if (ParseInteger(text, n) == IntegerText::NoNumber)
      return ParseFailure("Long", text);
   errno = 0;
   v = static_cast<long>(std::strtoll(text.c_str(), nullptr, 10));
   return TavError::NONE;
}

} // namespace

// ---- the registry ----

TavConfigManager* TavConfigManager::GetInstance()
{
   TavConfigManager* current = sInstance.load(std::memory_order_acquire);
   if (current)
      return current;
   auto* fresh = new TavConfigManager();
   fresh->IncRef(); // the process-wide pointer's reference, never released
   TavConfigManager* expected = nullptr;
   if (sInstance.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
      return fresh;
   fresh->DecRef();
   return expected;
}

void TavConfigManager::AddOption(const Kernix::Ref<Option>& option) { _options[option->GetKey()] = option; }

TavConfigManager::Option* TavConfigManager::Find(const std::string& key) const
{
   auto it = _options.find(key);
   return it == _options.end() ? nullptr : it->second.get();
}

void TavConfigManager::Load(Kernix::Service::Config* node)
{
   _config = node;
   for (auto& [key, option] : _options) {
      Kernix::Ref<Option> hold(option);
      hold->Load(node);
   }
   // Checks that relate two options see both loaded values.
   for (auto& [key, option] : _options) {
      std::string reason = option->CheckCurrentValue();
      if (reason.empty())
         continue;
      std::string refused;
      option->GetValueString(refused);
      option->ResetToDefault();
      std::string kept;
      option->GetValueString(kept);
      if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_ERROR)) {
         Log()->Log(Kernix::Service::Logger::LEVEL_ERROR,
                    "Configured value \"%1\" of %2 refused (%3); using the default \"%4\"", refused, key, reason, kept);
      }
   }
}

void TavConfigManager::LogAll()
{
   for (auto& [key, option] : _options) {
      std::string value;
      option->GetValueString(value);
      if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_VERBOSE))
         Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "%1 (%2)=%3", key, option->IsRuntime(), value);
   }
}

TavError TavConfigManager::Dump(const char* path)
{
   if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_INFO))
      Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Dumping config options to %1", path);
   TavError err;
   int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      err = TavError::NewErrno(errno);
      err.Comment("Cannot open %1", path);
   } else {
      for (auto& [key, option] : _options) {
         std::string line = Kernix::ASPrint("%1\n", key);
         const char* p = line.data();
         size_t left = line.size();
         while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
               continue;
            if (n < 0) {
               err = TavError::NewErrno(errno);
               err.Comment("Cannot write %1", path);
               break;
            }
            p += n;
            left -= static_cast<size_t>(n);
         }
         if (err)
            break;
      }
      if (::close(fd) != 0 && !err) {
         err = TavError::NewErrno(errno);
         err.Comment("Cannot close %1", path);
      }
   }
   return err.Comment("While dumping config options.");
}

void TavConfigManager::GetConfigOptions(Zulat::DataArray<Tav::Replica::ServerManager::ConfigOption>& out)
{
   std::lock_guard<std::mutex> guard(_lock);
   for (auto& [key, option] : _options) {
      Kernix::Ref<Tav::Replica::ServerManager::ConfigOption> entry(new Tav::Replica::ServerManager::ConfigOption());
      entry->name = key;
      option->GetValueString(entry->value);
      entry->runtime = option->IsRuntime();
      out.push_back(std::move(entry));
   }
}

TavError TavConfigManager::GetOption(const std::string& key, std::string& value, bool& runtime)
{
   Option* option = Find(key);
   if (!option) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      return err.Comment("Cannot find option %1 to get", key);
   }
   std::lock_guard<std::mutex> guard(_lock);
   option->GetValueString(value);
   runtime = option->IsRuntime();
   return TavError::NONE;
}

TavError TavConfigManager::SetOption(const std::string& key, const std::string& text, bool runtime)
{
   Option* option = Find(key);
   if (!option) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      return err.Comment("Cannot find option %1 to set", key);
   }
   if (option->IsRuntime() != runtime) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      return err.Comment("Option %1 cannot be set for %2", key, runtime ? "runtime" : "boot");
   }
   std::lock_guard<std::mutex> guard(_lock);
   std::string oldValue;
   option->GetValueString(oldValue);
   TavError err;
   if (option->IsRuntime()) {
      err = option->SetFromString(text, _config.get());
   } else {
      // A boot option keeps its value until the next start: only the
      // configuration node learns the new text, through a throw-away copy
      // that validates it.
      Kernix::Ref<Option> clone = option->Clone();
      err = clone->SetFromString(text, _config.get());
   }
   if (err)
      return err;
   if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_VERBOSE))
      Log()->Log(Kernix::Service::Logger::LEVEL_VERBOSE, "Changing config option '%1' from '%2' to '%3'", key, oldValue,
                 text);
   option->SetPendingValue(text);
   return TavError::NONE;
}

TavError TavConfigManager::Persist()
{
   // The "tavd" node is part of the application's configuration tree;
   // saving the node saves that whole tree to its backing store.
   try {
      if (!_config)
         throw Kernix::Exception("No configuration loaded");
      _config->Save();
   } catch (const Kernix::Exception& e) {
      TavError err = TavError::New(e);
      if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_ERROR))
         Log()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Failed to persist the TAV config to the cfgvault: %1",
                    err.Summarize());
      return err;
   }
   if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_INFO))
      Log()->Log(Kernix::Service::Logger::LEVEL_INFO, "Persisted TAV config to the cfgvault.");
   return TavError::NONE;
}

void TavConfigManager::ForEachOption(const std::function<void(const Option&)>& visit) const
{
   for (const auto& [key, option] : _options)
      visit(*option);
}

bool TavConfigManager::RegisterEnumOption(TavConfigManager* registry, std::string* variable, const std::string& key,
                                          const std::string& group, const std::string& description,
                                          const std::vector<std::string>& validValues)
{
   registry->AddOption(
      Kernix::Ref<Option>(new EnumStringOption(variable, false, key, group, description, validValues)));
   return true;
}

// ---- typed options ----

template <typename T>
const char* TavConfigManager::TypedOptionImpl<T>::GetValueKind() const
{
   return KindName<T>();
}

template <typename T>
void TavConfigManager::TypedOptionImpl<T>::Load(Kernix::Service::Config* config)
{
   // The stored text goes through the same parser as a change through the
   // server manager, so a configured value is held to the same rules. The
   // option's own check runs once every option is loaded (see
   // TavConfigManager::Load).
   std::string text;
   if (!config->GetString(GetKey(), text))
      return;
   T v{};
   TavError err = ParseStoredValue(text, v);
   if (err) {
      std::string current;
      GetValueString(current);
      if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_ERROR)) {
         Log()->Log(Kernix::Service::Logger::LEVEL_ERROR, "Configured value \"%1\" of %2 refused (%3); using \"%4\"",
                    text, GetKey(), err.Summarize(), current);
      }
      return;
   }
   Set(v);
}

template <typename T>
void TavConfigManager::TypedOptionImpl<T>::GetValueString(std::string& out) const
{
   out = Kernix::ASPrint("%1", *_value);
}

template <typename T>
TavError TavConfigManager::TypedOptionImpl<T>::Parse(const std::string& text, T& v) const
{
   T parsed{};
   TavError err = ParseValue(text, parsed);
   if (err) {
      return err.SetCode(TavErrorCode::InvalidArgument).Comment("Value \"%1\" refused for option %2", text, GetKey());
   }
   if (_check) {
      std::string reason = _check(parsed);
      if (!reason.empty()) {
         err = TavError::NewTav(TavErrorCode::InvalidArgument);
         return err.Comment("Value %1 refused for option %2: %3", text, GetKey(), reason);
      }
   }
   v = parsed;
   return TavError::NONE;
}

template <typename T>
TavError TavConfigManager::TypedOptionImpl<T>::SetFromString(const std::string& text, Kernix::Service::Config* config)
{
   T v{};
   TavError err = Parse(text, v);
   if (err)
      return err;
   Set(v);
   if (config)
      WriteConfig(config, GetKey(), v);
   return TavError::NONE;
}

template <typename T>
Kernix::Ref<TavConfigManager::Option> TavConfigManager::TypedOptionImpl<T>::Clone() const
{
   return Kernix::Ref<Option>(new TypedOptionImpl<T>(new T(), true, GetKey(), GetGroup(), GetDescription(), IsRuntime(),
                                                     GetTypeName(), _check));
}

template class TavConfigManager::TypedOptionImpl<bool>;
template class TavConfigManager::TypedOptionImpl<int>;
template class TavConfigManager::TypedOptionImpl<unsigned int>;
template class TavConfigManager::TypedOptionImpl<long>;
template class TavConfigManager::TypedOptionImpl<double>;
template class TavConfigManager::TypedOptionImpl<std::string>;

// ---- enumeration options ----

namespace {

std::string ValuesSuffix(const std::vector<std::string>& values)
{
   std::string text = "\nValid case-sensitive values: (";
   for (const auto& v : values)
      text += v + "|";
   text.back() = ')';
   return text;
}

} // namespace

TavConfigManager::EnumStringOption::EnumStringOption(std::string* value, bool ownsValue, std::string key,
                                                     std::string group, std::string description,
                                                     std::vector<std::string> validValues)
   : Option(key, group, description + ValuesSuffix(validValues), false, "enum"),
     TypedOptionImpl<std::string>(value, ownsValue, key, group, description + ValuesSuffix(validValues), false, "enum",
                                  {}),
     _validValues(std::move(validValues))
{}

bool TavConfigManager::EnumStringOption::IsValid(const std::string& v) const
{
   for (const auto& valid : _validValues) {
      if (v == valid)
         return true;
   }
   return false;
}

std::string TavConfigManager::EnumStringOption::ValidValuesText() const
{
   std::string text = "(";
   for (const auto& v : _validValues)
      text += v + "|";
   text.back() = ')';
   return text;
}

void TavConfigManager::EnumStringOption::Set(const std::string& v)
{
   if (IsValid(v)) {
      *_value = v;
      return;
   }
   if (Log()->ShouldLog(Kernix::Service::Logger::LEVEL_WARNING)) {
      Log()->Log(Kernix::Service::Logger::LEVEL_WARNING,
                 "\"%1\" is not in the valid values for %2. The current value of \"%3\" is left", v, GetKey(), *_value);
   }
}

TavError TavConfigManager::EnumStringOption::SetFromString(const std::string& text, Kernix::Service::Config* config)
{
   // Refused before anything is set or written, so that a bad value never
   // reaches the saved configuration.
   if (!IsValid(text)) {
      TavError err = TavError::NewTav(TavErrorCode::InvalidArgument);
      return err.Comment("\"%1\" is not in the valid values %2 for %3", text, ValidValuesText(), GetKey());
   }
   *_value = text;
   if (config)
      WriteConfig(config, GetKey(), text);
   return TavError::NONE;
}

Kernix::Ref<TavConfigManager::Option> TavConfigManager::EnumStringOption::Clone() const
{
   // The description already carries the values suffix: strip it, since the
   // constructor appends it again.
   const std::string& full = GetDescription();
   std::string plain = full.substr(0, full.size() - ValuesSuffix(_validValues).size());
   return Kernix::Ref<Option>(new EnumStringOption(new std::string(), true, GetKey(), GetGroup(), plain, _validValues));
}
