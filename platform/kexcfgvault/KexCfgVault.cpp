#include "platform/kexcfgvault/KexCfgVault.h"

#include "platform/kernix/Config.h"

namespace KexCfgVault {

namespace {

std::string StoreId(const CfgVaultObjectId& id) { return id.nameSpace + "/" + id.group + "/" + id.key; }

Kernix::Ref<Kernix::Service::Config> Open(const CfgVaultObjectId& id)
{
   try {
      return Kernix::Service::CreateConfigStoreConfig(StoreId(id));
   } catch (const Kernix::Exception& e) {
      throw CfgVaultException("Cannot read configuration-store object '" + StoreId(id) + "': " + e.what());
   }
}

} // namespace

bool CfgVaultObject::GetString(const std::string& name, std::string& out) const
{
   auto it = _values.find(name);
   if (it == _values.end()) {
      return false;
   }
   if (!it->second.isText) {
      throw InvalidTypeException("Value '" + name + "' is not a string");
   }
   out = it->second.text;
   return true;
}

Kernix::Ref<CfgVault> CfgVault::GetStore() { return Kernix::Ref<CfgVault>(new CfgVault()); }

std::vector<Kernix::Ref<CfgVaultObject>> CfgVault::GetObjects(const FilterSpecObject& filter) const
{
   Kernix::Ref<Kernix::Service::Config> tree = Open(filter.Id());
   std::vector<Kernix::Ref<CfgVaultObject>> objects;
   for (const std::string& child : tree->GetChildNames()) {
      if (child.rfind("object", 0) != 0) {
         continue;
      }
      std::map<std::string, CfgVaultObject::Value> values;
      for (const std::string& name : tree->GetChildNames(child)) {
         CfgVaultObject::Value v;
         v.isText = tree->GetChildNames(child + "/" + name).empty();
         if (v.isText) {
            tree->GetString(child + "/" + name, v.text);
         }
         values.emplace(name, std::move(v));
      }
      objects.emplace_back(new CfgVaultObject(std::move(values)));
   }
   return objects;
}

void CfgVault::SetObjects(const FilterSpecObject& filter,
                          const std::vector<std::map<std::string, std::string>>& objects)
{
   Kernix::Ref<Kernix::Service::Config> tree = Open(filter.Id());
   for (const std::string& child : tree->GetChildNames()) {
      tree->Remove(child);
   }
   for (size_t i = 0; i < objects.size(); ++i) {
      for (const auto& [name, value] : objects[i]) {
         tree->SetString("object[" + std::to_string(i + 1) + "]/" + name, value);
      }
   }
   try {
      tree->Save();
   } catch (const Kernix::Exception& e) {
      throw CfgVaultException(std::string("Cannot store configuration-store object: ") + e.what());
   }
}

} // namespace KexCfgVault
