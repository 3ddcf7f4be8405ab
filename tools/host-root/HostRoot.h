// HostRoot: a folder laid out the way the platform lays out a host, for a
// tavd-bin started with TAVD_HOST_ROOT pointing at it.
//
// The one definition of what a host gives the server before it starts: the
// fixed folders (datastores, the kernel's device nodes into which the kernel
// stand-in loads the mirror driver, sockets, configuration, logs, plug-ins),
// the host's TLS identity (etc/korvan/ssl/kqe.crt and kqe.key, a
// self-signed certificate), the plug-ins the platform installs (the
// disk-encryption filter), the configuration files of the server's
// statistics providers (etc/korvan/stats.d, each naming its pipe below the
// folder) and the folder of the configuration store, whose object for the
// server SetConfig writes. The
// demo, the end-to-end tests and an operator trying the server by hand all
// make their host folder here, so that they cannot drift apart.
//
// Make may be run again on a host folder: missing pieces are added, the
// plug-ins and the statistics configurations are installed afresh, the
// identity and the configuration are kept. Not safe to run on one folder from two threads at once.
#pragma once

#include <string>
#include <vector>

namespace TavTools::HostRoot {

// The folders of a host, each an absolute path below the root
// ("/kvol/volumes", ...).
const std::vector<std::string>& Folders();

// File names of the plug-ins installed into "/usr/lib/korvan/plugins".
const std::vector<std::string>& Plugins();

// File names of the statistics providers' configurations installed into
// "/etc/korvan/stats.d".
const std::vector<std::string>& StatsProviderConfigs();

// The configuration-store object the server reads its configuration from.
std::string ConfigStoreFile(const std::string& root);

// Makes the folders of Folders() below root. Returns "" on success,
// otherwise what failed.
std::string MakeFolders(const std::string& root);

// Lays out root (made when missing). Returns "" on success, otherwise what
// failed; a failure may leave the folder partly laid out.
std::string Make(const std::string& root);

// Sets one key of the server's configuration-store object below root:
// "tavd/<option>" for an option, "log/level" for the log level. Returns ""
// on success, otherwise what failed.
std::string SetConfig(const std::string& root, const std::string& keyPath, const std::string& value);

} // namespace TavTools::HostRoot
