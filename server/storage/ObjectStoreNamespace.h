// Namespace objects of object-store datastores. On the distributed storage
// and on virtual-volume datastores a folder of the server is a namespace
// object of a container, not a directory: these free functions delete one
// (through the object-store file-system daemon) and list a container's
// objects with their names (through the cluster directory service or the
// virtual-volume library). Also the names of the persistent-cleanup kinds.
//
// Container ids: "qarn:" followed by the container uuid in the 16-16 form
// (two groups of 8 two-digit lower-case hexadecimal bytes joined by "-"), or
// "nbox:" followed by a virtual-volume datastore's id.
//
// Threads: every function runs on the caller's thread and keeps no state;
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared/TavError.h"

namespace TavServer {

// Deletes the namespace object `nameSpace` of the container; with nameIsUuid
// the text is the object's uuid rather than its name. Nothing is sent for an
// empty container id or one not in the 16-16 form.
TavError DeleteNamespaceObject(const std::string& containerId, const std::string& nameSpace, bool nameIsUuid,
                               bool force);

// Adds object uuid (36-character text) -> name for every visible, live
// namespace object of a "qarn:" container; an existing key keeps its value.
// The cluster's own container lists the objects that name no container.
// On failure `out` may hold the entries read so far.
TavError FindClusterObjects(const std::string& containerId, std::map<std::string, std::string>& out);

// Adds virtual-volume id -> name for every volume of the container that has a
// name; an existing key keeps its value.
TavError QueryConfigNBoxs(const std::string& containerId, std::map<std::string, std::string>& out);

// 0 "file", 1 "disk", 2 "directory", 3 "file-fs", 4 "directory-fs", other
// values "unknown".
const char* CleanupTypeName(uint32_t kind);

} // namespace TavServer
