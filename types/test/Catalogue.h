// The committed catalogue, read by the tests so that every table of cases
// covers every type and member the catalogue lists.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace TavTypesTest {

// Describes a property, a method parameter or a method result, since all three have the same shape
// in the JSON. An entry without a "since" key leaves that string empty.
struct Prop {
   std::string name, type, since;
   bool array = false, optional = false;
};
// Read result only when hasResult is true; otherwise it is a default Prop with empty strings.
struct Method {
   std::string name, wsdl;
   std::vector<Prop> params;
   bool hasResult = false;
   Prop result;
   std::vector<std::string> faults;
   bool task = false, log = false;
   std::string since;
};
struct TypeEntry {
   std::string group; // dataObjects, faults, interfaces, dataEnums, faultEnums
   std::string wire, wsdl, base, since;
   std::vector<Prop> props;
   std::vector<Method> methods;
   std::vector<std::string> values;
};

inline Prop ReadProp(const rapidjson::Value& v)
{
   Prop p;
   // A result entry may come without a name, so it gets the fixed name "result".
   p.name = v.HasMember("name") ? v["name"].GetString() : "result";
   p.type = v["type"].GetString();
   // These keys are read without a HasMember check, so an entry has to carry them with the right
   // type. RapidJSON asserts on a missing key or a wrong type instead of giving a default.
   p.array = v["array"].GetBool();
   p.optional = v["optional"].GetBool();
   if (v.HasMember("since"))
      p.since = v["since"].GetString();
   return p;
}

inline const std::vector<TypeEntry>& Catalogue()
{
   // The lambda runs once, on the first call, and C++ guards that initialisation against
   // concurrent callers. Later calls return the same vector, so references to its entries stay
   // valid between tests.
   static std::vector<TypeEntry> all = [] {
      std::ifstream f(std::string(TAV_SOURCE_DIR) + "/types/catalogue.json");
      std::stringstream ss;
      ss << f.rdbuf();
      rapidjson::Document d;
      d.Parse(ss.str().c_str());
      std::vector<TypeEntry> out;
      // These names serve both as keys of the JSON root and as the group stored in the entry,
      // which Group and the tests compare against. Their order is also the order of the result.
      for (const char* g : {"dataObjects", "faults", "interfaces", "dataEnums", "faultEnums"}) {
         for (const auto& t : d[g].GetArray()) {
            TypeEntry e;
            e.group = g;
            e.wire = t["wire"].GetString();
            e.wsdl = t["wsdl"].GetString();
            e.since = t["since"].GetString();
            if (t.HasMember("base"))
               e.base = t["base"].GetString();
            if (t.HasMember("properties"))
               for (const auto& p : t["properties"].GetArray())
                  e.props.push_back(ReadProp(p));
            if (t.HasMember("values"))
               for (const auto& v : t["values"].GetArray())
                  e.values.push_back(v.GetString());
            if (t.HasMember("methods")) {
               for (const auto& m : t["methods"].GetArray()) {
                  Method mm;
                  mm.name = m["name"].GetString();
                  mm.wsdl = m["wsdl"].GetString();
                  mm.task = m["task"].GetBool();
                  mm.log = m.HasMember("log") && m["log"].GetBool();
                  mm.since = m["since"].GetString();
                  for (const auto& p : m["params"].GetArray())
                     mm.params.push_back(ReadProp(p));
                  // A JSON null marks a method without a result, but the key itself has to be
                  // there.
                  if (!m["result"].IsNull()) {
                     mm.hasResult = true;
                     mm.result = ReadProp(m["result"]);
                  }
                  for (const auto& fl : m["faults"].GetArray())
                     mm.faults.push_back(fl.GetString());
                  e.methods.push_back(mm);
               }
            }
            out.push_back(e);
         }
      }
      return out;
   }();
   return all;
}

// Returns copies in catalogue order; an unknown group name gives an empty vector.
inline std::vector<TypeEntry> Group(const std::string& g)
{
   std::vector<TypeEntry> out;
   for (const auto& t : Catalogue())
      if (t.group == g)
         out.push_back(t);
   return out;
}

inline std::string FullVersion(const std::string& v)
{
   // Searching backwards from position 0 can match only at the start, so this is a prefix test.
   // "version5" becomes "tav.replica.version.version5", while "sirex.version.version0" comes back
   // unchanged.
   return v.rfind("sirex.", 0) == 0 ? v : "tav.replica.version." + v;
}

} // namespace TavTypesTest
