// Registration of a type library's types and versions with the runtime.
//
// Contract the system relies on:
//  - A TypeInfoLoader is a static object of its library. Its creation
//    callback runs once: at construction when the runtime's own types are
//    ready (always, since they are constant-initialised records created on
//    first use), so typed look-ups work from any later static initialiser.
//    InitializeStaticTypes runs anything still pending and then the
//    TypeInfoCallbacks, each exactly once, in registration order; a callback
//    registered after InitializeStaticTypes runs at once.
//  - The loader fills the official and internal version records at once;
//    the namespace id (a small non-negative number per namespace) is
//    assigned by InitializeStaticTypes, or at once after it has run.
//  - Everything here is done on the thread that loads the libraries or calls
//    InitializeStaticTypes; afterwards it is read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zulat/Type.h"

namespace Zulat {

enum VersionKind : int32_t {
   VERSION_RELEASED = 0,
   VERSION_INTERNAL = 2,
   VERSION_UNSTABLE = 3,
   VERSION_DISABLED = 4,
};

// One row of a namespace's versions table.
struct VersionInfo {
   const char* name; // "tav.replica.version.version5"
   int32_t kind;
   const char* id; // "6.5" for released versions, else null
};

// One extension: version `version` includes everything of `extends`.
struct VersionExtension {
   const char* version;
   const char* extends;
};

// The runtime's object for one version.
class Version {
public:
   Version(std::string name, int32_t kind, std::string id)
      : _name(std::move(name)),
        _kind(kind),
        _id(std::move(id))
   {}
   const std::string& GetName() const { return _name; }
   int32_t GetKind() const { return _kind; }
   const std::string& GetId() const { return _id; }
   // Whether this version includes other (itself or transitively extended).
   bool Includes(const Version* other) const;
   void AddExtends(const Version* v) { _extends.push_back(v); }

private:
   std::string _name;
   int32_t _kind;
   std::string _id;
   std::vector<const Version*> _extends;
};

// The record the runtime fills for a namespace's official or internal
// versions. The second word is the version to serialise with (the newest
// released one, or the newest internal one).
struct NamespaceVersions {
   const char* ns;
   const Version* version;
   std::vector<const Version*> all;
};

struct SirexVersions {
   const char* ns;          // "tav.replica"
   const char* serviceName; // "tavd"
   const char* taskType;    // "tav.replica.Task"
   const VersionInfo* versions;
   const VersionExtension* extensions;
   int32_t* namespaceId;
   NamespaceVersions* officialVersions;
   NamespaceVersions* internalVersions;
   const void** rcVersionSlot;
   // The counts record: [0] rows of `versions`, [2] pairs of `extensions`;
   // the other six words are the runtime's own and are carried unread.
   int32_t counts[8];
   int32_t VersionCount() const { return counts[0]; }
   int32_t ExtensionCount() const { return counts[2]; }
};

using CreateTypesFn = Type** (*)(int32_t& count);

class TypeInfoLoader {
public:
   // REQUIRES: versions and everything the callback's descriptors point to
   // are static data. Throws what the callback throws.
   TypeInfoLoader(const SirexVersions* versions, CreateTypesFn callback);
   TypeInfoLoader(const TypeInfoLoader&) = delete;
   TypeInfoLoader& operator=(const TypeInfoLoader&) = delete;
   Type** GetTypes(int32_t& count) const
   {
      count = _count;
      return _types;
   }

private:
   Type** _types = nullptr;
   int32_t _count = 0;
};

// Runs every pending loader and type-information callback. Idempotent.
void InitializeStaticTypes();
bool AreStaticTypesInitialized();

// Registers fn to run once while the runtime initialises its types.
class TypeInfoCallback {
public:
   explicit TypeInfoCallback(std::function<void()> fn);
   TypeInfoCallback(const TypeInfoCallback&) = delete;
   TypeInfoCallback& operator=(const TypeInfoCallback&) = delete;
};

// Versions by wire name; null when unknown.
const Version* FindVersion(std::string_view name);
// The namespace id assigned to ns, or -1.
int32_t GetNamespaceId(std::string_view ns);

} // namespace Zulat
