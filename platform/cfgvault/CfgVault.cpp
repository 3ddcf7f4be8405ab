/*
 * Turns a list holding exactly one object id into the slash-joined id of the core library's store
 * and opens that. The public functions all go through OpenStoredCopy, which checks the list and
 * then each name before anything is opened.
 */
#include "platform/cfgvault/CfgVault.h"

#include "platform/kernix/Exception.h"

namespace Orv::CfgVault {

namespace {

void CheckName(const std::string& name, const char* what, bool mayBeEmpty)
{
   if ((name.empty() && !mayBeEmpty) || name.find('/') != std::string::npos) {
      throw Kernix::InvalidArgumentException(std::string("Invalid configuration-store object ") + what + " '" + name +
                                             "'");
   }
}

Kernix::Ref<Kernix::Service::Config> OpenStoredCopy(const CsObjectIds& ids)
{
   // The size test has to come first: front() on an empty vector is undefined.
   if (ids.size() != 1 || !ids.front().first.empty()) {
      throw Kernix::InvalidArgumentException(
         "The configuration store mounts exactly one object, at the root of the tree");
   }
   const CsObjectId& id = ids.front().second;
   CheckName(id.component, "component", false);
   CheckName(id.group, "group", false);
   CheckName(id.key, "key", false);
   CheckName(id.identifier, "identifier", true);
   // {"tavd", "services", "tav", ""} gives "tavd/services/tav", and identifier "one" gives
   // "tavd/services/tav/one". A '/' inside a name would let two different objects build the same
   // id.
   std::string objectId = id.component + "/" + id.group + "/" + id.key;
   if (!id.identifier.empty())
      objectId += "/" + id.identifier;
   return Kernix::Service::CreateConfigStoreConfig(objectId);
}

} // namespace

Kernix::Ref<Kernix::Service::Config> CreateCfgVaultConfig(const CsObjectIds& ids) { return OpenStoredCopy(ids); }

Kernix::Ref<Kernix::Service::Config> CreateDefaultCfgVaultConfig(const CsObjectIds& ids) { return OpenStoredCopy(ids); }

Kernix::Ref<Kernix::Service::Config> CreateCfgVaultConfigWithFallbackToDefault(const CsObjectIds& ids)
{
   return OpenStoredCopy(ids);
}

} // namespace Orv::CfgVault
