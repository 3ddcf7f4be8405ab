// Configuration trees: nodes with typed keys, backed by an XML file or by
// the configuration-store stand-in.
//
// Contract the system relies on:
//  - A Config is a view of one node of a tree; keys and child names are
//    slash-separated paths relative to it ("kernix/threadPool/ioMax"). A
//    component "name[id]" names the element "name" whose attribute id is
//    "id". Views of one tree share one lock: every call is atomic and safe
//    on any thread.
//  - Get* read the key's text and convert it to the type; when the key is
//    absent or its text does not convert (or does not fit the type), the
//    value is left as it was and false is returned. Nothing is logged.
//  - Set* write the key as text, creating the path; nothing reaches the
//    backing store until Save. Integers are written in decimal, bool as
//    "true"/"false", double in its shortest exact form; so an unsigned value
//    written with SetInt64 reads back with GetUInt32.
//  - GetChild never fails: a view of a missing node reads as empty and
//    creates the node on its first write.
//  - Save writes the whole tree to its backing store, replacing the stored
//    copy atomically (a crash leaves the old or the new copy); it throws
//    SystemException (or Exception) on failure and leaves the stored copy as
//    it was. A tree created without a backing store throws on Save.
//  - CreateXmlFileConfig reads the file at once: a missing file (unless
//    created with kCreateIfMissing) or a file that is not well-formed XML
//    throws Exception naming the path (and the parse error and offset).
#pragma once

#include "platform/kernix/Object.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kernix::Service {

class Config : public ObjectImpl {
public:
   using View = Config;
   struct Tree;

   explicit Config(std::shared_ptr<Tree> tree, std::string path = "");
   Config(const Config&) = delete;
   Config& operator=(const Config&) = delete;

   // The view of a descendant node.
   Ref<Config> GetChild(const std::string& path) const;
   Ref<Config> GetView(const std::string& path) const { return GetChild(path); }
   Ref<Config> GetRootView() const;
   // The path of this node from the root ("" for the root).
   const std::string& GetPath() const noexcept { return _path; }

   bool Exists(const std::string& key) const;
   // Names of this node's (or path's) child elements, in document order;
   // an element with an id attribute is listed as "name[id]".
   std::vector<std::string> GetChildNames(const std::string& path = "") const;

   bool GetBool(const std::string& key, bool& value) const;
   bool GetInt32(const std::string& key, int32_t& value) const;
   bool GetUInt32(const std::string& key, uint32_t& value) const;
   bool GetInt64(const std::string& key, int64_t& value) const;
   bool GetDouble(const std::string& key, double& value) const;
   bool GetString(const std::string& key, std::string& value) const;

   // Strict reads for files whose elements are required: a missing key
   // throws InvalidArgumentException "Missing element '<path>'", a text that
   // does not convert throws InvalidArgumentException "Invalid value '<text>'
   // of element '<path>'".
   std::string RequireString(const std::string& key) const;
   bool RequireBool(const std::string& key) const;
   uint32_t RequireUInt32(const std::string& key) const;
   uint64_t RequireUInt64(const std::string& key) const;
   int64_t RequireInt64(const std::string& key) const;
   // The view of a node that must exist.
   Ref<Config> RequireChild(const std::string& path) const;

   // Overloads by value type, for templates.
   bool GetValue(const std::string& key, bool& v) const { return GetBool(key, v); }
   bool GetValue(const std::string& key, int32_t& v) const { return GetInt32(key, v); }
   bool GetValue(const std::string& key, uint32_t& v) const { return GetUInt32(key, v); }
   bool GetValue(const std::string& key, int64_t& v) const { return GetInt64(key, v); }
   bool GetValue(const std::string& key, double& v) const { return GetDouble(key, v); }
   bool GetValue(const std::string& key, std::string& v) const { return GetString(key, v); }

   // The value, or dflt when absent or unreadable.
   template <class T>
   T Get(const std::string& key, T dflt) const
   {
      GetValue(key, dflt);
      return dflt;
   }
   std::string Get(const std::string& key, const char* dflt) const { return Get<std::string>(key, dflt); }

   void SetBool(const std::string& key, bool value);
   void SetInt32(const std::string& key, int32_t value);
   void SetUInt32(const std::string& key, uint32_t value);
   void SetInt64(const std::string& key, int64_t value);
   void SetDouble(const std::string& key, double value);
   void SetString(const std::string& key, const std::string& value);

   void SetValue(const std::string& key, bool v) { SetBool(key, v); }
   void SetValue(const std::string& key, int32_t v) { SetInt32(key, v); }
   void SetValue(const std::string& key, uint32_t v) { SetUInt32(key, v); }
   void SetValue(const std::string& key, int64_t v) { SetInt64(key, v); }
   void SetValue(const std::string& key, double v) { SetDouble(key, v); }
   void SetValue(const std::string& key, const std::string& v) { SetString(key, v); }
   void SetValue(const std::string& key, const char* v) { SetString(key, v); }

   // Removes the key (and what is under it); false when it was absent.
   bool Remove(const std::string& key);

   // Kept for the callers' sake: the tree is read when created.
   void Open() {}
   // Writes the whole tree to its backing store (see above).
   void Save();
   // Where Save writes ("" when nowhere).
   std::string GetStorePath() const;
   // The whole tree as XML text.
   std::string ToXml() const;

private:
   std::shared_ptr<Tree> _tree;
   std::string _path;
};

enum ConfigFlags : int {
   kCreateIfMissing = 1,
};

// A tree read from the XML file at path. maxSize (bytes, -1 = no limit)
// bounds the file that is read. flags: ConfigFlags.
Ref<Config> CreateXmlFileConfig(const std::string& path, int64_t maxSize = -1, int flags = 0);
// A tree read from XML text, with no backing store.
Ref<Config> CreateXmlStringConfig(const std::string& xml);
// An empty tree with no backing store.
Ref<Config> CreateMemoryConfig();

// The configuration-store stand-in: one XML file per object, under a
// folder ("/etc/korvan/configstore" below the host root of
// platform/helpers/HostRoot.h unless set; the environment variable
// TAVD_CONFIG_STORE_DIR overrides the default). An object that was never
// saved reads as empty.
void SetConfigStoreDir(const std::string& dir);
std::string GetConfigStoreDir();
// objectId: a name such as "tavd/services/tav"; '/' becomes '.' in the file name.
Ref<Config> CreateConfigStoreConfig(const std::string& objectId);

} // namespace Kernix::Service
