// The entry point of the configuration upgrade plug-in libupgradetavdconfig.
//
// The host's configuration-upgrade framework loads the plug-in during a host
// upgrade and calls UpgradeConfig once; the server never loads it. The call
// moves the settings of the server's legacy XML configuration file
// "/etc/korvan/tavd.xml" (below the host root) into the server's object of
// the host configuration store, then deletes the file.
//
// UpgradeConfig returns 0 when the store holds the settings and the file is
// gone (or was never there), and 1 otherwise, having said why in syslog.
// On 1 the file is where it was, so a later run tries again; the store keeps
// what a successful save wrote. Nothing is thrown. Runs may repeat: a second
// run finds the settings in place and changes nothing. Not to be called from
// two threads at once (the framework calls it once).
#pragma once

#include "configupgrade/UpgradeUtils.h"

#include <string>

extern "C" int UpgradeConfig(void);

namespace TavConfigUpgrade {

// The settings moved, in order: the application's, the core library's and
// three for each log module.
const UpgradeUtils::CfgOptionTable& OptionTable();

// The server's object of the store, at the root of the tree.
const Orv::CfgVault::CsObjectIds& ObjectIds();

// The legacy file below the host root.
std::string LegacyConfigPath();

} // namespace TavConfigUpgrade
