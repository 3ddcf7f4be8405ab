/*
 * Copies typed settings listed in a table from one configuration view to another and saves the
 * target. Each public routine opens an old and a new configuration, walks the table, and turns
 * exceptions into a logged result of 1. For each entry the run-time type tag is mapped to a C++
 * type, which selects the MigrateOneOption or MigrateOneOptionSafely instance that reads, compares
 * and writes. Writes go to the new configuration's view first and Save comes last, so an exception
 * that ends the walk skips the save.
 */
#include "configupgrade/UpgradeUtils.h"

#include "platform/kernix/Exception.h"
#include "platform/nep/Nep.h"

#include <syslog.h>

#include <cmath>
#include <exception>
#include <type_traits>

namespace UpgradeUtils {

namespace {

using Kernix::Ref;
using Kernix::Service::Config;

template <class T>
bool SameValue(const T& a, const T& b)
{
   return a == b;
}

// Equality is exact, with no tolerance. A NaN on either side counts as different, so an old NaN is
// written, and reported as a change, on every run.
template <>
bool SameValue<double>(const double& a, const double& b)
{
   return !std::isnan(a) && !std::isnan(b) && a == b;
}

// Completes the sentence in LogIfDropped, as in "Dropping option log/maxFileNum: 'ten' is not an
// integer". The last branch serves std::string.
template <class T>
const char* TypeText()
{
   if constexpr (std::is_same_v<T, int32_t>)
      return "an integer";
   else if constexpr (std::is_same_v<T, bool>)
      return "a boolean";
   else if constexpr (std::is_same_v<T, double>)
      return "a number";
   else
      return "a text";
}

// A setting the old configuration holds whose text does not read as the
// setting's type is left behind: the upgrade says so, with the key, since
// the old file is removed afterwards.
template <class T>
void LogIfDropped(const std::string& path, View& oldView)
{
   std::string text;
   // An option that is simply absent is normal and stays silent; only one that exists with
   // readable text is reported.
   if (!oldView.Exists(path) || !oldView.GetString(path, text))
      return;
   constexpr size_t kShown = 64;
   // Keeps log lines short: a 100-byte value is logged as its first 64 bytes plus three dots,
   // while one of exactly 64 bytes is logged whole.
   if (text.size() > kShown)
      text = text.substr(0, kShown) + "...";
   syslog(LOG_ERR, "Dropping option %s: '%s' is not %s", path.c_str(), text.c_str(), TypeText<T>());
}

// Turns the run-time type tag into a compile-time type. The value passed to migrate is a
// placeholder: callers use only its decltype. The tag is a plain int32_t, so a number outside the
// enum can arrive; it migrates nothing and counts as no change.
template <class Migrate>
bool WithValueOfType(const CfgOptionDef& def, Migrate&& migrate)
{
   switch (def.type) {
      case CFG_OPTION_STRING: return migrate(std::string());
      case CFG_OPTION_INT: return migrate(int32_t());
      case CFG_OPTION_BOOL: return migrate(bool());
      case CFG_OPTION_DOUBLE: return migrate(double());
      default: return false;
   }
}

bool MigrateOptions(const CfgOptionTable& table, View& oldView, View& newView)
{
   bool changed = false;
   for (const CfgOptionDef& def : table) {
      // The |= evaluates its right side every time. Written as changed || ..., the loop would stop
      // migrating after the first option that changed.
      changed |= WithValueOfType(
         def, [&](auto typed) { return MigrateOneOption<decltype(typed)>(def.path, oldView, newView); });
   }
   return changed;
}

// An option that fails with a platform exception yields false, which neither ends the loop nor
// clears a change recorded earlier, so the rest still get saved.
bool MigrateOptionsSafely(const CfgOptionTable& table, View& oldView, View& newView, const RenameMap& renames)
{
   bool changed = false;
   for (const CfgOptionDef& def : table) {
      std::optional<std::string> newPath;
      // The lookup uses the old path. Without an entry newPath stays empty, and the option keeps
      // its name in the target.
      if (auto it = renames.find(def.path); it != renames.end())
         newPath = it->second;
      changed |= WithValueOfType(
         def, [&](auto typed) { return MigrateOneOptionSafely<decltype(typed)>(def.path, newPath, oldView, newView); });
   }
   return changed;
}

// The legacy file when it is there, else what the store already holds, so
// that a host upgraded before keeps its settings.
Ref<Config> OpenOldConfig(const std::string& oldPath, const Orv::CfgVault::CsObjectIds& ids)
{
   // Only the file's presence decides. A file that exists but makes Open throw is an error for the
   // caller, not a reason to fall back to the store.
   Ref<Config> config = Nep_Exists(oldPath.c_str()) ? Kernix::Service::CreateXmlFileConfig(oldPath, -1, 0)
                                                    : Orv::CfgVault::CreateCfgVaultConfig(ids);
   config->Open();
   return config;
}

// Lets a configuration be created and opened in one expression inside the caller's try block, so a
// failing Open reaches the caller's handler.
Ref<Config> Opened(Ref<Config> config)
{
   config->Open();
   return config;
}

} // namespace

template <class T>
bool MigrateOneOption(const std::string& path, View& oldView, View& newView)
{
   T value{};
   // False covers both an absent option and one of the wrong type; LogIfDropped tells them apart.
   if (!oldView.GetValue(path, value)) {
      LogIfDropped<T>(path, oldView);
      return false;
   }
   T current{};
   // The result of GetValue must be tested first. If the target lacks the option, current is still
   // T{}, and an old value of 0 or false would look equal and never be written.
   if (newView.GetValue(path, current) && SameValue(value, current))
      return false;
   newView.SetValue(path, value);
   // Logged after SetValue, so an option whose write threw is not announced as migrated. The
   // caller's Save is still to come.
   syslog(LOG_INFO, "Migrating option %s", path.c_str());
   return true;
}

template <class T>
bool MigrateOneOptionSafely(const std::string& oldPath, const std::optional<std::string>& newPath, View& oldView,
                            View& newView)
{
   // Binds to one of the two parameters without a copy, and sits outside the try block so that the
   // handler can name the target too.
   const std::string& target = newPath ? *newPath : oldPath;
   try {
      T value{};
      if (!oldView.GetValue(oldPath, value)) {
         LogIfDropped<T>(oldPath, oldView);
         return false;
      }
      T current{};
      if (newView.GetValue(target, current) && SameValue(value, current))
         return false;
      newView.SetValue(target, value);
      syslog(LOG_INFO, "Migrating option; oldPath: %s, newPath: %s", oldPath.c_str(), target.c_str());
      return true;
   } catch (const Kernix::Throwable& e) {
      syslog(LOG_ERR, "Migrating option failed; from_oldPath:%s, to_newPath:%s, Ex: %s", oldPath.c_str(),
             target.c_str(), e.what());
      return false;
   }
}

// The template bodies exist only in this source file, so other files link against these instances.
// A new option type needs a pair here as well as a case in WithValueOfType.
template bool MigrateOneOption<std::string>(const std::string&, View&, View&);
template bool MigrateOneOption<int32_t>(const std::string&, View&, View&);
template bool MigrateOneOption<bool>(const std::string&, View&, View&);
template bool MigrateOneOption<double>(const std::string&, View&, View&);
template bool MigrateOneOptionSafely<std::string>(const std::string&, const std::optional<std::string>&, View&, View&);
template bool MigrateOneOptionSafely<int32_t>(const std::string&, const std::optional<std::string>&, View&, View&);
template bool MigrateOneOptionSafely<bool>(const std::string&, const std::optional<std::string>&, View&, View&);
template bool MigrateOneOptionSafely<double>(const std::string&, const std::optional<std::string>&, View&, View&);

// The handlers below take every exception, not only the platform's: an
// exception must not cross the C entry point into the upgrade framework.

int UpgradeOldConfigToCs(const CfgOptionTable& table, const std::string& oldPath, const Orv::CfgVault::CsObjectIds& ids)
{
   syslog(LOG_INFO, "Upgrading %s", oldPath.c_str());
   try {
      Ref<Config> oldConfig = OpenOldConfig(oldPath, ids);
      Ref<Config> newConfig = Opened(Orv::CfgVault::CreateDefaultCfgVaultConfig(ids));
      // An exception from any single option skips Save, so this overload saves all the changes or
      // none.
      if (MigrateOptions(table, *oldConfig->GetRootView(), *newConfig->GetRootView()))
         newConfig->Save();
   } catch (const std::exception& e) {
      syslog(LOG_ERR, "Upgrade failed for %s: %s", oldPath.c_str(), e.what());
      return 1;
   }
   syslog(LOG_INFO, "Upgrade successfull for %s", oldPath.c_str());
   return 0;
}

int UpgradeOldConfigToCs(const CfgOptionTable& table, const std::string& oldPath, const Orv::CfgVault::CsObjectIds& ids,
                         const RenameMap& renames)
{
   syslog(LOG_INFO, "Upgrading %s", oldPath.c_str());
   try {
      Ref<Config> oldConfig = OpenOldConfig(oldPath, ids);
      // Unlike the overload without renames, this one writes to the configuration made with
      // fallback to default. A result of 0 can still mean that some options were logged and
      // skipped.
      Ref<Config> newConfig = Opened(Orv::CfgVault::CreateCfgVaultConfigWithFallbackToDefault(ids));
      if (MigrateOptionsSafely(table, *oldConfig->GetRootView(), *newConfig->GetRootView(), renames))
         newConfig->Save();
   } catch (const std::exception& e) {
      syslog(LOG_ERR, "Upgrade failed for %s: %s", oldPath.c_str(), e.what());
      return 1;
   }
   syslog(LOG_INFO, "Upgrade successfull for %s", oldPath.c_str());
   return 0;
}

int UpgradeXmlFileToCs(const CfgOptionTable& table, const std::string& path, const Orv::CfgVault::CsObjectIds& ids)
{
   syslog(LOG_INFO, "Upgrading %s", path.c_str());
   try {
      // The XML file is opened without a presence check, so there is no fallback to the stored
      // settings here.
      Ref<Config> oldConfig = Opened(Kernix::Service::CreateXmlFileConfig(path, -1, 0));
      Ref<Config> newConfig = Opened(Orv::CfgVault::CreateCfgVaultConfigWithFallbackToDefault(ids));
      // The change flag is deliberately unused, as Save follows either way; an exception from an
      // option still prevents it.
      MigrateOptions(table, *oldConfig->GetRootView(), *newConfig->GetRootView());
      newConfig->Save();
   } catch (const std::exception& e) {
      syslog(LOG_ERR, "Upgrade failed for %s: %s", path.c_str(), e.what());
      return 1;
   }
   syslog(LOG_INFO, "Upgrade successfull for %s", path.c_str());
   return 0;
}

int UpgradeConfigWithinCs(const CfgOptionTable& table, const Orv::CfgVault::CsObjectIds& oldIds,
                          const Orv::CfgVault::CsObjectIds& newIds, const RenameMap& renames)
{
   syslog(LOG_INFO, "Upgrading settings within CfgVault;");
   try {
      Ref<Config> oldConfig = Opened(Orv::CfgVault::CreateCfgVaultConfig(oldIds));
      Ref<Config> newConfig = Opened(Orv::CfgVault::CreateCfgVaultConfigWithFallbackToDefault(newIds));
      // The old objects are only read, so their settings remain in the store under oldIds after
      // the copy.
      if (MigrateOptionsSafely(table, *oldConfig->GetRootView(), *newConfig->GetRootView(), renames))
         newConfig->Save();
   } catch (const std::exception& e) {
      syslog(LOG_ERR, "Upgrade settings within CfgVault failed: %s", e.what());
      return 1;
   }
   syslog(LOG_INFO, "Upgrade settings within CfgVault successful");
   return 0;
}

} // namespace UpgradeUtils
