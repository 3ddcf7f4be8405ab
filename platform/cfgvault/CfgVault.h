// Orv::CfgVault: the host configuration store, as configuration trees.
//
// The store holds objects named by a component, a group, a key and an
// optional identifier ({"tavd", "services", "tav", ""} is the server's).
// A configuration opened on a list of objects is a Kernix::Service::Config
// tree; its typed get and set, Save and thread safety are those of
// platform/kernix/Config.h.
//
// Contract the system relies on:
//  - The store keeps one stored copy per object: the file that
//    Kernix::Service::CreateConfigStoreConfig opens for the object id
//    "component/group/key" (then "/identifier" when it is not empty). So a
//    program that reads its configuration through either interface reads
//    what the other saved, once saved.
//  - CreateCfgVaultConfig opens the objects' stored settings.
//    CreateDefaultCfgVaultConfig opens the configuration that the objects'
//    owner reads when it starts; CreateCfgVaultConfigWithFallbackToDefault
//    the objects' stored settings or, when there are none, that default
//    configuration. This store keeps no separate layer of defaults, so all
//    three open the same stored copy; callers must not rely on more.
//  - An object that was never saved reads as empty, and its first Save
//    creates it. A stored copy that cannot be read or is not well-formed
//    throws Kernix::Exception (or SystemException) naming the file.
//  - Each call reads the stored copy at once; trees opened separately do not
//    see each other's unsaved changes, and the last Save wins.
//  - An id list names where each object hangs in the tree: {path, object}.
//    This store mounts exactly one object, at the root (path ""); another
//    list, or a name that is empty or holds '/', throws
//    Kernix::InvalidArgumentException and opens nothing.
#pragma once

#include "platform/kernix/Config.h"

#include <string>
#include <utility>
#include <vector>

namespace Orv::CfgVault {

struct CsObjectId {
   std::string component;
   std::string group;
   std::string key;
   std::string identifier;
};

// {path in the tree ("" = the root), object}.
using CsObjectIds = std::vector<std::pair<std::string, CsObjectId>>;

Kernix::Ref<Kernix::Service::Config> CreateCfgVaultConfig(const CsObjectIds& ids);
Kernix::Ref<Kernix::Service::Config> CreateDefaultCfgVaultConfig(const CsObjectIds& ids);
Kernix::Ref<Kernix::Service::Config> CreateCfgVaultConfigWithFallbackToDefault(const CsObjectIds& ids);

} // namespace Orv::CfgVault
