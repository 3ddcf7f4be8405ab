#include "platform/zulat/TypeInfoLoader.h"

#include <map>
#include <mutex>

#include "platform/kernix/Exception.h"

namespace Zulat {

namespace {
struct LoaderState {
   std::recursive_mutex lock;
   bool initialized = false;
   std::vector<std::function<void()>> pendingCallbacks;
   std::vector<const SirexVersions*> pendingNamespaces;
   std::map<std::string, int32_t, std::less<>> namespaces;
   std::map<std::string, Version*, std::less<>> versions;
};

LoaderState& State()
{
   static LoaderState* s = new LoaderState();
   return *s;
}

Version* GetOrAddVersion(LoaderState& s, const std::string& name, int32_t kind, const char* id)
{
   auto it = s.versions.find(name);
   if (it != s.versions.end())
      return it->second;
   auto* v = new Version(name, kind, id != nullptr ? id : "");
   s.versions.emplace(name, v);
   return v;
}
void AssignNamespaceId(LoaderState& s, const SirexVersions* versions)
{
   auto ns = s.namespaces.find(versions->ns);
   int32_t id;
   if (ns == s.namespaces.end()) {
      id = static_cast<int32_t>(s.namespaces.size());
      s.namespaces.emplace(versions->ns, id);
   } else {
      id = ns->second;
   }
   if (versions->namespaceId != nullptr)
      *versions->namespaceId = id;
}
} // namespace

bool Version::Includes(const Version* other) const
{
   if (other == this)
      return true;
   for (const Version* e : _extends) {
      if (e->Includes(other))
         return true;
   }
   return false;
}

TypeInfoLoader::TypeInfoLoader(const SirexVersions* versions, CreateTypesFn callback)
{
   LoaderState& s = State();
   std::lock_guard<std::recursive_mutex> g(s.lock);
   if (versions != nullptr) {
      // The namespace gets its id when the runtime initialises its types;
      // until then the library's id stays as the library set it.
      if (s.initialized)
         AssignNamespaceId(s, versions);
      else
         s.pendingNamespaces.push_back(versions);
      // Versions the runtime itself defines, which namespaces extend.
      GetOrAddVersion(s, "sirex.version.version0", VERSION_RELEASED, "0");
      GetOrAddVersion(s, "sirex.query.version.version4", VERSION_RELEASED, "4");
      std::vector<Version*> mine;
      for (int32_t i = 0; i < versions->VersionCount(); ++i) {
         const VersionInfo& vi = versions->versions[i];
         mine.push_back(GetOrAddVersion(s, vi.name, vi.kind, vi.id));
      }
      for (int32_t i = 0; i < versions->ExtensionCount(); ++i) {
         const VersionExtension& e = versions->extensions[i];
         auto a = s.versions.find(e.version);
         auto b = s.versions.find(e.extends);
         if (a == s.versions.end() || b == s.versions.end()) {
            throw Kernix::NotFoundException(std::string("Unknown version in extension ") + e.version + " -> " +
                                            e.extends);
         }
         if (!b->second->Includes(a->second))
            a->second->AddExtends(b->second);
      }
      // The first released and the first internal row are the newest.
      auto fill = [&](NamespaceVersions* rec, int32_t kind) {
         if (rec == nullptr)
            return;
         rec->ns = versions->ns;
         rec->version = nullptr;
         rec->all.clear();
         for (Version* v : mine) {
            if (v->GetKind() != kind)
               continue;
            if (rec->version == nullptr)
               rec->version = v;
            rec->all.push_back(v);
         }
      };
      fill(versions->officialVersions, VERSION_RELEASED);
      fill(versions->internalVersions, VERSION_INTERNAL);
      if (versions->rcVersionSlot != nullptr) {
         *versions->rcVersionSlot = versions->officialVersions ? versions->officialVersions->version : nullptr;
      }
   }
   // Created at once, so that typed look-ups work from any later static
   // initialiser (option tables run before main).
   if (callback != nullptr)
      _types = callback(_count);
}

void InitializeStaticTypes()
{
   LoaderState& s = State();
   std::vector<std::function<void()>> run;
   {
      std::lock_guard<std::recursive_mutex> g(s.lock);
      if (s.initialized)
         return;
      s.initialized = true;
      for (const SirexVersions* v : s.pendingNamespaces)
         AssignNamespaceId(s, v);
      s.pendingNamespaces.clear();
      run.swap(s.pendingCallbacks);
   }
   for (auto& fn : run)
      fn();
}

bool AreStaticTypesInitialized()
{
   LoaderState& s = State();
   std::lock_guard<std::recursive_mutex> g(s.lock);
   return s.initialized;
}

TypeInfoCallback::TypeInfoCallback(std::function<void()> fn)
{
   LoaderState& s = State();
   {
      std::lock_guard<std::recursive_mutex> g(s.lock);
      if (!s.initialized) {
         s.pendingCallbacks.push_back(std::move(fn));
         return;
      }
   }
   fn();
}

const Version* FindVersion(std::string_view name)
{
   LoaderState& s = State();
   std::lock_guard<std::recursive_mutex> g(s.lock);
   auto it = s.versions.find(name);
   return it == s.versions.end() ? nullptr : it->second;
}

int32_t GetNamespaceId(std::string_view ns)
{
   LoaderState& s = State();
   std::lock_guard<std::recursive_mutex> g(s.lock);
   auto it = s.namespaces.find(ns);
   return it == s.namespaces.end() ? -1 : it->second;
}

} // namespace Zulat
