// TavConfigManager: the process-wide registry of the server's typed options.
//
// Every module keeps its options in variables of its own options file and
// registers each of them (key, group, description, scope, type name) from a
// static initialiser, before main runs, as one row of the file's table
// (TavOptionTable.h). Start-up then loads all of them once
// from the "tavd" node of the configuration (Load), and logs them (LogAll) or
// writes their keys to a file (Dump). While the server runs, the server
// manager lists them (GetConfigOptions), reads and changes them (GetOption,
// SetOption) and saves the configuration (Persist).
//
// Scopes: a boot-scope option is read directly from its variable; a change
// is validated and written into the configuration node only, and takes
// effect at the next start. A runtime-scope option is changed in place and
// is read only through its TavConfigOpts accessor (RuntimeAccessor), which
// copies the variable under the registry's lock, so that no reader ever sees
// a value half-written by SetOption.
//
// Threads: registration, Load, LogAll and Dump run on the start-up thread
// before any other thread reads an option, and take no lock. GetOption,
// SetOption, GetConfigOptions and GetRuntimeValue are safe for concurrent
// use without external synchronisation. The set of keys never changes after
// static initialisation, so lookups need no lock.
//
// Reading of values: a number is the C library's base-10 reading (strtoll,
// or strtod for a double) of the whole text, leading white space and a sign
// allowed; a bool is "true" or "false" in any case. A text with no number in
// it (the empty text included) or anything after the number, a number its
// kind cannot hold (4294967296 for an int or unsigned option, -1 for an
// unsigned one, one past the 64-bit range for a long one), a bool of
// another word, a value outside an enumeration's list, or one the option's
// own check refuses is refused with InvalidArgument naming the key, and
// leaves the variable, the configuration node and the pending text
// unchanged. Load reads stored texts the same way (see Load for what it
// does with a refused one).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/kernix/Object.h"
#include "platform/zulat/Array.h"
#include "shared/TavError.h"
#include "types/TavReplica.h"

namespace Kernix::Service {
class Config;
}

class TavConfigManager : public Kernix::ObjectImpl {
public:
   class Option;
   template <typename T>
   class TypedOptionImpl;
   class EnumStringOption;
   template <typename T>
   class RuntimeAccessor;

   // An extra check of a parsed value beyond its type's range: returns the
   // empty text to accept it, else the reason for refusing it. Called with
   // the registry's lock held, so it may read other option variables
   // directly but must not call GetRuntimeValue.
   template <typename T>
   using Check = std::function<std::string(const T& value)>;

   TavConfigManager(const TavConfigManager&) = delete;
   TavConfigManager& operator=(const TavConfigManager&) = delete;

   // The registry, created on first call (safe to race: exactly one wins).
   // Never destroyed.
   static TavConfigManager* GetInstance();

   // Puts the option under its key. A second option with the same key
   // replaces the first, whose variable is then never loaded, listed or set.
   // REQUIRES: static initialisation (the set of keys is fixed afterwards).
   void AddOption(const Kernix::Ref<Option>& option);

   // Keeps a reference to node and loads every option from it in key order:
   // a key the node does not hold leaves the option's value; a stored text
   // that the option's kind refuses is logged and leaves it too. Once all are
   // loaded, a value that the option's check refuses is logged and the
   // option goes back to its default. Exceptions of the node are not caught.
   void Load(Kernix::Service::Config* node);

   // Writes "key (runtime)=value" per option to the ConfigManager channel.
   void LogAll();

   // Writes every key, in byte order, each followed by "\n", to path
   // (created or emptied). On failure returns the error with the comment
   // "While dumping config options."; keys written so far stay in the file.
   TavError Dump(const char* path);

   // Appends to the caller's array one new ConfigOption per key, in key
   // order, with the key, the value text and the runtime flag; what the
   // array held before stays in front.
   void GetConfigOptions(Zulat::DataArray<Tav::Replica::ServerManager::ConfigOption>& out);

   // The value text and scope of key; code 146 for an unknown key.
   TavError GetOption(const std::string& key, std::string& value, bool& runtime);

   // Changes key from text, the scope asked for being runtime (true) or
   // boot (false). Code 146 for an unknown key or a scope that differs from
   // the option's. A runtime option gets the new value at once; a boot
   // option only has it validated and written into the configuration node.
   // On success the text becomes the option's pending value. On failure
   // nothing changes.
   TavError SetOption(const std::string& key, const std::string& text, bool runtime);

   // Saves the application's whole configuration (which holds the node that
   // SetOption writes into) to its backing store.
   TavError Persist();

   // A copy of an option variable read under the registry's lock.
   template <typename T>
   T GetRuntimeValue(const T& variable)
   {
      std::lock_guard<std::mutex> guard(_lock);
      return variable;
   }

   // Visits every option in key order (listing and tests; no lock taken).
   void ForEachOption(const std::function<void(const Option&)>& visit) const;

   // ---- registration from static initialisers; each returns true ----

   // T is bool, int, unsigned int, long, double or std::string.
   template <typename T>
   static bool RegisterOption(TavConfigManager* registry, T* variable, const std::string& key, const std::string& group,
                              const std::string& description, bool runtime, const char* typeName,
                              std::type_identity_t<Check<T>> check = {});

   // A boot-scope text option limited to validValues (case-sensitive); its
   // description gets the list appended.
   static bool RegisterEnumOption(TavConfigManager* registry, std::string* variable, const std::string& key,
                                  const std::string& group, const std::string& description,
                                  const std::vector<std::string>& validValues);

private:
   TavConfigManager() = default;
   ~TavConfigManager() override = default;

   Option* Find(const std::string& key) const;

   Kernix::Ref<Kernix::Service::Config> _config;
   std::mutex _lock;
   std::map<std::string, Kernix::Ref<Option>> _options;
};

// One option: binds a key of the configuration to a module's variable.
class TavConfigManager::Option : public virtual Kernix::Object {
public:
   Option(std::string key, std::string group, std::string description, bool runtime, const char* typeName)
      : _key(std::move(key)),
        _group(std::move(group)),
        _description(std::move(description)),
        _runtime(runtime),
        _typeName(typeName)
   {}
   Option(const Option&) = delete;
   Option& operator=(const Option&) = delete;

   const std::string& GetKey() const { return _key; }
   const std::string& GetGroup() const { return _group; }
   const std::string& GetDescription() const { return _description; }
   bool IsRuntime() const { return _runtime; }
   const char* GetTypeName() const { return _typeName; }
   // "bool", "int", "unsigned", "long", "double", "string" or "enum".
   virtual const char* GetValueKind() const = 0;

   // The text most recently accepted by SetOption (registry lock held).
   const std::optional<std::string>& GetPendingValue() const { return _pendingValue; }
   void SetPendingValue(const std::string& text) { _pendingValue = text; }

   // Reads the key's text from config and applies it when the option's kind
   // accepts it; an absent key or a refused text leaves the value.
   virtual void Load(Kernix::Service::Config* config) = 0;
   // The current value as text that SetFromString accepts back.
   virtual void GetValueString(std::string& out) const = 0;
   // Parses text, applies it and writes it under the key into config (when
   // config is set). On failure sets, writes and changes nothing.
   virtual TavError SetFromString(const std::string& text, Kernix::Service::Config* config) = 0;
   // A copy with storage of its own, outside the registry.
   virtual Kernix::Ref<Option> Clone() const = 0;
   // Why the current value is refused by the option's check (empty: it is
   // not), and the way back to the value held at registration.
   virtual std::string CheckCurrentValue() const = 0;
   virtual void ResetToDefault() = 0;

protected:
   ~Option() override = default;

private:
   const std::string _key;
   const std::string _group;
   const std::string _description;
   const bool _runtime;
   const char* const _typeName;
   std::optional<std::string> _pendingValue;
};

template <typename T>
class TavConfigManager::TypedOptionImpl : public virtual TavConfigManager::Option, public Kernix::ObjectImpl {
public:
   // Over a module's variable (ownsValue false) or storage of the option's
   // own (ownsValue true, freed with the option).
   TypedOptionImpl(T* value, bool ownsValue, std::string key, std::string group, std::string description, bool runtime,
                   const char* typeName, Check<T> check)
      : Option(std::move(key), std::move(group), std::move(description), runtime, typeName),
        _value(value),
        _ownsValue(ownsValue),
        _default(*value),
        _check(std::move(check))
   {}

   const char* GetValueKind() const override;
   void Load(Kernix::Service::Config* config) override;
   void GetValueString(std::string& out) const override;
   virtual void Set(const T& v) { *_value = v; }
   TavError SetFromString(const std::string& text, Kernix::Service::Config* config) override;
   Kernix::Ref<Option> Clone() const override;
   std::string CheckCurrentValue() const override { return _check ? _check(*_value) : std::string(); }
   void ResetToDefault() override { *_value = _default; }

   const T& GetValue() const { return *_value; }

protected:
   ~TypedOptionImpl() override
   {
      if (_ownsValue)
         delete _value;
   }
   // Parses text into v; on failure returns the error and leaves v.
   TavError Parse(const std::string& text, T& v) const;

   T* const _value;
   const bool _ownsValue;
   const T _default;
   const Check<T> _check;
};

class TavConfigManager::EnumStringOption : public virtual TavConfigManager::TypedOptionImpl<std::string> {
public:
   EnumStringOption(std::string* value, bool ownsValue, std::string key, std::string group, std::string description,
                    std::vector<std::string> validValues);

   const char* GetValueKind() const override { return "enum"; }
   // A value outside the list is logged and left out; the value stays.
   void Set(const std::string& v) override;
   TavError SetFromString(const std::string& text, Kernix::Service::Config* config) override;
   Kernix::Ref<Option> Clone() const override;

   const std::vector<std::string>& GetValidValues() const { return _validValues; }
   bool IsValid(const std::string& v) const;
   // "(a|b|c)".
   std::string ValidValuesText() const;

protected:
   ~EnumStringOption() override = default;

private:
   const std::vector<std::string> _validValues;
};

// The TavConfigOpts accessor of a runtime-scope option: a constant object
// that returns the variable's value read under the registry's lock.
// Constant-initialised, so it may be used at any time.
template <typename T>
class TavConfigManager::RuntimeAccessor {
public:
   constexpr explicit RuntimeAccessor(const T* variable)
      : _variable(variable)
   {}
   T operator()() const { return TavConfigManager::GetInstance()->GetRuntimeValue(*_variable); }

private:
   const T* const _variable;
};

extern template class TavConfigManager::TypedOptionImpl<bool>;
extern template class TavConfigManager::TypedOptionImpl<int>;
extern template class TavConfigManager::TypedOptionImpl<unsigned int>;
extern template class TavConfigManager::TypedOptionImpl<long>;
extern template class TavConfigManager::TypedOptionImpl<double>;
extern template class TavConfigManager::TypedOptionImpl<std::string>;

template <typename T>
bool TavConfigManager::RegisterOption(TavConfigManager* registry, T* variable, const std::string& key,
                                      const std::string& group, const std::string& description, bool runtime,
                                      const char* typeName, std::type_identity_t<Check<T>> check)
{
   registry->AddOption(Kernix::Ref<Option>(
      new TypedOptionImpl<T>(variable, false, key, group, description, runtime, typeName, std::move(check))));
   return true;
}
