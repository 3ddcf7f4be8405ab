// KexCfgVault: the host configuration store's object interface, through
// which services read the records other host components keep there (the
// server reads the target records "tavsvc_target_info": one object per
// known target, with its "ip" and its "certificate").
//
// The store holds, under one object id (key, group, namespace), a list of
// objects in the store's order, each a set of named values.
//
// Contract the system relies on:
//  - GetStore never fails; GetObjects reads the stored list at once and
//    returns the objects of that id in the store's order (none for an id
//    that was never written). It throws CfgVaultException when the stored
//    copy cannot be read.
//  - CfgVaultObject::GetString gives true and the text of a named value,
//    false for a value the object does not have; a value that is not text
//    throws InvalidTypeException (a CfgVaultException).
//  - Objects are snapshots: later writes to the store do not change them.
//  - All functions are safe on any thread.
//
// This stand-in keeps each id's list as one file of the configuration-store
// folder of platform/kernix/Config.h (object id "<namespace>/<group>/<key>",
// one element "object[<n>]" per object, values as its child elements; a
// value with child elements of its own is not text). SetObjects writes a
// list, for tests and simulators.
#pragma once

#include "platform/kernix/Exception.h"
#include "platform/kernix/Object.h"

#include <map>
#include <utility>
#include <string>
#include <vector>

namespace KexCfgVault {

using Kernix::Exception;
KERNIX_DECLARE_EXCEPTION(CfgVaultException, Exception);
KERNIX_DECLARE_EXCEPTION(InvalidTypeException, CfgVaultException);

struct CfgVaultObjectId {
   CfgVaultObjectId(std::string key, std::string group, std::string nameSpace)
      : key(std::move(key)),
        group(std::move(group)),
        nameSpace(std::move(nameSpace))
   {}
   std::string key;
   std::string group;
   std::string nameSpace;
};

// Selects every object of one id.
class FilterSpecObject {
public:
   explicit FilterSpecObject(CfgVaultObjectId id)
      : _id(std::move(id))
   {}
   const CfgVaultObjectId& Id() const { return _id; }

private:
   CfgVaultObjectId _id;
};

class CfgVaultObject : public Kernix::ObjectImpl {
public:
   struct Value {
      bool isText = true;
      std::string text;
   };
   explicit CfgVaultObject(std::map<std::string, Value> values)
      : _values(std::move(values))
   {}
   bool GetString(const std::string& name, std::string& out) const;

private:
   std::map<std::string, Value> _values;
};

class CfgVault : public Kernix::ObjectImpl {
public:
   // The global namespace of the store.
   static Kernix::Ref<CfgVault> GetStore();

   std::vector<Kernix::Ref<CfgVaultObject>> GetObjects(const FilterSpecObject& filter) const;
   // Replaces the list of the filter's id. Throws CfgVaultException when it
   // cannot be stored.
   void SetObjects(const FilterSpecObject& filter, const std::vector<std::map<std::string, std::string>>& objects);
};

} // namespace KexCfgVault
