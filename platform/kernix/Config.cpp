/*
 * Keeps an XML document in memory and lets views read and write its nodes by path. A view holds a
 * shared pointer to the tree and a path rather than a node, so a read or write joins the paths,
 * takes the tree's lock and walks down from the root. Typed values travel as element text,
 * converted on the way in or out. The factory functions near the end finish building a tree before
 * they hand out its first view. Changes stay in memory until Save replaces the backing file.
 */
#include "platform/kernix/Config.h"

#include "platform/helpers/HostRoot.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/StringUtil.h"

#include <pugixml.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Kernix::Service {

struct Config::Tree {
   mutable std::recursive_mutex mutex;
   pugi::xml_document doc;
   std::string storePath; // "" = no backing store
};

namespace {

struct Component {
   std::string name;
   std::string id; // from "name[id]"
   bool hasId = false;
};

// Empty parts are dropped, so "/a//b[7]/" gives a, then b with id 7. The split on '/' comes first,
// so an id cannot contain a slash.
std::vector<Component> SplitPath(const std::string& path)
{
   std::vector<Component> out;
   for (const std::string& part : StringUtil::Split(path, '/')) {
      if (part.empty())
         continue;
      Component c;
      size_t open = part.find('[');
      if (open != std::string::npos && part.back() == ']') {
         c.name = part.substr(0, open);
         // For "b[7]", open is 1 and the size is 4, so the id is one character long: the 2 stands
         // for the two brackets.
         c.id = part.substr(open + 1, part.size() - open - 2);
         c.hasId = true;
      } else {
         c.name = part;
      }
      out.push_back(std::move(c));
   }
   return out;
}

std::string Join(const std::string& a, const std::string& b)
{
   if (a.empty())
      return b;
   if (b.empty())
      return a;
   return a + "/" + b;
}

// Returns the first match in document order. Without an id in the path, an element matches whether
// or not it carries one. An absent attribute reads as "", so "b[]" also matches a plain b.
pugi::xml_node FindChild(pugi::xml_node parent, const Component& c)
{
   for (pugi::xml_node n = parent.child(c.name.c_str()); n; n = n.next_sibling(c.name.c_str())) {
      if (!c.hasId || c.id == n.attribute("id").value())
         return n;
   }
   return pugi::xml_node();
}

pugi::xml_node Root(pugi::xml_document& doc)
{
   pugi::xml_node root = doc.document_element();
   if (!root)
      root = doc.append_child("config");
   return root;
}

// An empty path yields the root itself. With create, missing steps are added as the walk goes:
// "a/b[7]" on an empty tree builds a under the root, then b with id="7". Without create the tree
// is left untouched and a null node means not found. The caller must hold the tree's lock.
pugi::xml_node Resolve(pugi::xml_document& doc, const std::string& path, bool create)
{
   pugi::xml_node n = create ? Root(doc) : doc.document_element();
   if (!n)
      return n;
   for (const Component& c : SplitPath(path)) {
      pugi::xml_node next = FindChild(n, c);
      if (!next) {
         if (!create)
            return pugi::xml_node();
         next = n.append_child(c.name.c_str());
         if (c.hasId)
            next.append_attribute("id") = c.id.c_str();
      }
      n = next;
   }
   return n;
}

bool ReadText(const std::shared_ptr<Config::Tree>& tree, const std::string& path, std::string& out)
{
   std::lock_guard<std::recursive_mutex> g(tree->mutex);
   pugi::xml_node n = Resolve(tree->doc, path, false);
   if (!n)
      return false;
   // Copied while the lock is held, because the pointer belongs to the document. An element
   // without text gives "" and still counts as found.
   out = n.text().get();
   return true;
}

// Replaces everything below the node, child elements included, so writing to a key that has
// children drops them.
void WriteText(const std::shared_ptr<Config::Tree>& tree, const std::string& path, const std::string& text)
{
   std::lock_guard<std::recursive_mutex> g(tree->mutex);
   pugi::xml_node n = Resolve(tree->doc, path, true);
   // A value node holds only its text.
   while (pugi::xml_node c = n.first_child())
      n.remove_child(c);
   n.text().set(text.c_str());
}

template <class T>
std::string ToChars(T v)
{
   char buf[64];
   auto r = std::to_chars(buf, buf + sizeof buf, v);
   // to_chars writes no terminator, so the length comes from r.ptr. The longest results, doubles
   // of about 24 characters, fit the buffer easily.
   return std::string(buf, r.ptr);
}

std::string ReadWholeFile(const std::string& path, int64_t maxSize)
{
   FILE* f = std::fopen(path.c_str(), "rbe");
   if (!f)
      throw SystemException(errno, "Cannot open configuration file " + path);
   std::string data;
   char buf[65536];
   size_t n;
   while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
      data.append(buf, n);
      // Checked after each chunk, so an oversized file is given up early instead of being read
      // whole. With maxSize 10, a file of 10 bytes passes and one of 11 throws; a negative maxSize
      // turns the check off.
      if (maxSize >= 0 && static_cast<int64_t>(data.size()) > maxSize) {
         std::fclose(f);
         throw Exception("Configuration file " + path + " is larger than " + std::to_string(maxSize) + " bytes");
      }
   }
   // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
   // and it must be asked before fclose.
   bool failed = std::ferror(f);
   std::fclose(f);
   if (failed)
      throw SystemException(EIO, "Cannot read configuration file " + path);
   return data;
}

void Parse(Config::Tree& tree, const std::string& data, const std::string& what)
{
   // load_buffer works on its own copy of the data, so the caller's string may go away afterwards.
   pugi::xml_parse_result r = tree.doc.load_buffer(data.data(), data.size());
   if (!r) {
      throw Exception("Invalid XML in " + what + ": " + r.description() + " at offset " + std::to_string(r.offset));
   }
}

std::mutex gStoreDirMutex;
std::string gStoreDir;

} // namespace

Config::Config(std::shared_ptr<Tree> tree, std::string path)
   : _tree(std::move(tree)),
     _path(std::move(path))
{}

// Does not look at the tree, so it needs no lock and works for a missing node. From a view at "a",
// GetChild("b/c") has the path "a/b/c".
Ref<Config> Config::GetChild(const std::string& path) const
{
   return Ref<Config>(new Config(_tree, Join(_path, path)));
}

Ref<Config> Config::GetRootView() const { return Ref<Config>(new Config(_tree, "")); }

bool Config::Exists(const std::string& key) const
{
   std::lock_guard<std::recursive_mutex> g(_tree->mutex);
   return static_cast<bool>(Resolve(_tree->doc, Join(_path, key), false));
}

std::vector<std::string> Config::GetChildNames(const std::string& path) const
{
   std::lock_guard<std::recursive_mutex> g(_tree->mutex);
   std::vector<std::string> out;
   pugi::xml_node n = Resolve(_tree->doc, Join(_path, path), false);
   // A missing node is a null node, whose first_child is null too, so the list is then empty.
   // Repeated elements without an id are listed once each, though a path reaches just the first of
   // them.
   for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element)
         continue;
      if (pugi::xml_attribute id = c.attribute("id")) {
         out.push_back(std::string(c.name()) + "[" + id.value() + "]");
      } else {
         out.emplace_back(c.name());
      }
   }
   return out;
}

bool Config::GetString(const std::string& key, std::string& value) const
{
   return ReadText(_tree, Join(_path, key), value);
}

bool Config::GetBool(const std::string& key, bool& value) const
{
   std::string t;
   // The text goes to a local first, and && skips the conversion when the key is missing. ReadText
   // has released the lock by the time the text is parsed. The numeric getters below work the same
   // way.
   return ReadText(_tree, Join(_path, key), t) && StringUtil::ParseBool(t, value);
}

bool Config::GetInt32(const std::string& key, int32_t& value) const
{
   std::string t;
   return ReadText(_tree, Join(_path, key), t) && StringUtil::ParseInt(StringUtil::Trim(t), value);
}

bool Config::GetUInt32(const std::string& key, uint32_t& value) const
{
   std::string t;
   return ReadText(_tree, Join(_path, key), t) && StringUtil::ParseUnsigned(t, value);
}

bool Config::GetInt64(const std::string& key, int64_t& value) const
{
   std::string t;
   return ReadText(_tree, Join(_path, key), t) && StringUtil::ParseInt(StringUtil::Trim(t), value);
}

bool Config::GetDouble(const std::string& key, double& value) const
{
   std::string t;
   return ReadText(_tree, Join(_path, key), t) && StringUtil::ParseDouble(StringUtil::Trim(t), value);
}

namespace {
// Shared body of the Require calls that convert. The parser sees trimmed text, while the error
// quotes the text as stored and the full path from the root.
template <class T, class Parse>
T Strict(const Config& c, const std::string& key, Parse parse)
{
   std::string text = c.RequireString(key);
   T v{};
   if (!parse(StringUtil::Trim(text), v)) {
      throw InvalidArgumentException("Invalid value '" + text + "' of element '" + Join(c.GetPath(), key) + "'");
   }
   return v;
}
} // namespace

std::string Config::RequireString(const std::string& key) const
{
   std::string v;
   if (!GetString(key, v))
      throw InvalidArgumentException("Missing element '" + Join(_path, key) + "'");
   return v;
}

bool Config::RequireBool(const std::string& key) const
{
   return Strict<bool>(*this, key, [](const std::string& t, bool& v) { return StringUtil::ParseBool(t, v); });
}

uint32_t Config::RequireUInt32(const std::string& key) const
{
   return Strict<uint32_t>(*this, key,
                           [](const std::string& t, uint32_t& v) { return StringUtil::ParseUnsigned(t, v); });
}

uint64_t Config::RequireUInt64(const std::string& key) const
{
   return Strict<uint64_t>(*this, key,
                           [](const std::string& t, uint64_t& v) { return StringUtil::ParseUnsigned(t, v); });
}

int64_t Config::RequireInt64(const std::string& key) const
{
   return Strict<int64_t>(*this, key, [](const std::string& t, int64_t& v) { return StringUtil::ParseInt(t, v); });
}

Ref<Config> Config::RequireChild(const std::string& path) const
{
   if (!Exists(path))
      throw InvalidArgumentException("Missing element '" + Join(_path, path) + "'");
   // The view holds a path, not the node just found, so it reads as missing if the node is removed
   // later.
   return GetChild(path);
}

void Config::SetBool(const std::string& key, bool value)
{
   WriteText(_tree, Join(_path, key), value ? "true" : "false");
}
void Config::SetInt32(const std::string& key, int32_t value) { WriteText(_tree, Join(_path, key), ToChars(value)); }
void Config::SetUInt32(const std::string& key, uint32_t value) { WriteText(_tree, Join(_path, key), ToChars(value)); }
void Config::SetInt64(const std::string& key, int64_t value) { WriteText(_tree, Join(_path, key), ToChars(value)); }
void Config::SetDouble(const std::string& key, double value) { WriteText(_tree, Join(_path, key), ToChars(value)); }
void Config::SetString(const std::string& key, const std::string& value) { WriteText(_tree, Join(_path, key), value); }

bool Config::Remove(const std::string& key)
{
   std::lock_guard<std::recursive_mutex> g(_tree->mutex);
   pugi::xml_node n = Resolve(_tree->doc, Join(_path, key), false);
   // The root element cannot be removed, since every path is resolved from it. Views of a removed
   // node stay usable and create it again on their next write.
   if (!n || n == _tree->doc.document_element())
      return false;
   return n.parent().remove_child(n);
}

std::string Config::ToXml() const
{
   std::lock_guard<std::recursive_mutex> g(_tree->mutex);
   std::ostringstream os;
   _tree->doc.save(os, "  ");
   return os.str();
}

// Read without the lock: the path is set before the first view of the tree exists and does not
// change afterwards.
std::string Config::GetStorePath() const { return _tree->storePath; }

void Config::Save()
{
   // Held until the rename is done, so the file matches one state of the tree; other calls that
   // need the lock wait for the disk meanwhile.
   std::lock_guard<std::recursive_mutex> g(_tree->mutex);
   const std::string& path = _tree->storePath;
   if (path.empty())
      throw Exception("Configuration has no backing store to save to");
   // Adds a root if there is none, because CreateXmlFileConfig refuses a file without one.
   Root(_tree->doc);
   std::ostringstream os;
   _tree->doc.save(os, "  ");
   const std::string data = os.str();

   // Written beside the target and renamed over it, so the stored copy is
   // always whole.
   std::string tmp = path + ".tmp";
   int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0)
      throw SystemException(errno, "Cannot save configuration to " + path);
   size_t done = 0;
   while (done < data.size()) {
      // write may accept only part of the data, so the loop goes on from done; a call interrupted
      // by a signal is simply repeated.
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0) {
         if (errno == EINTR)
            continue;
         // Kept before the cleanup calls, which may overwrite errno.
         int err = errno;
         ::close(fd);
         ::unlink(tmp.c_str());
         throw SystemException(err, "Cannot save configuration to " + path);
      }
      done += static_cast<size_t>(w);
   }
   if (::fsync(fd) != 0 || ::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw SystemException(err, "Cannot save configuration to " + path);
   }
   // Must come after the fsync: renaming first could leave the new name pointing at incomplete
   // data after a crash.
   if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw SystemException(err, "Cannot save configuration to " + path);
   }
}

Ref<Config> CreateXmlFileConfig(const std::string& path, int64_t maxSize, int flags)
{
   auto tree = std::make_shared<Config::Tree>();
   tree->storePath = path;
   struct stat st;
   if (::stat(path.c_str(), &st) != 0) {
      // Only a missing file is forgiven; other stat errors, such as denied access, throw even with
      // the flag. Nothing is created on disk until Save.
      if (errno == ENOENT && (flags & kCreateIfMissing)) {
         tree->doc.append_child("config");
         return Ref<Config>(new Config(tree));
      }
      throw SystemException(errno, "Cannot read configuration file " + path);
   }
   Parse(*tree, ReadWholeFile(path, maxSize), path);
   if (!tree->doc.document_element())
      throw Exception("Configuration file " + path + " has no root element");
   return Ref<Config>(new Config(tree));
}

Ref<Config> CreateXmlStringConfig(const std::string& xml)
{
   auto tree = std::make_shared<Config::Tree>();
   Parse(*tree, xml, "configuration text");
   return Ref<Config>(new Config(tree));
}

Ref<Config> CreateMemoryConfig()
{
   auto tree = std::make_shared<Config::Tree>();
   tree->doc.append_child("config");
   return Ref<Config>(new Config(tree));
}

void SetConfigStoreDir(const std::string& dir)
{
   std::lock_guard<std::mutex> g(gStoreDirMutex);
   gStoreDir = dir;
}

std::string GetConfigStoreDir()
{
   std::lock_guard<std::mutex> g(gStoreDirMutex);
   // A directory set by SetConfigStoreDir wins, then a non-empty environment variable, then the
   // default. Setting "" returns to the last two.
   if (!gStoreDir.empty())
      return gStoreDir;
   const char* env = std::getenv("TAVD_CONFIG_STORE_DIR");
   return env && *env ? env : Plat::HostPath("/etc/korvan/configstore");
}

// "tavd/services/tav" maps to "tavd.services.tav.xml". Each call reads its own tree, so views from
// two calls do not see each other's unsaved changes.
Ref<Config> CreateConfigStoreConfig(const std::string& objectId)
{
   std::string file;
   for (char c : objectId)
      file += (c == '/' ? '.' : c);
   // Tested after the replacement, so "a//b", which becomes "a..b", is refused as well.
   if (file.empty() || file.find("..") != std::string::npos) {
      throw InvalidArgumentException("Invalid configuration-store object id '" + objectId + "'");
   }
   return CreateXmlFileConfig(GetConfigStoreDir() + "/" + file + ".xml", -1, kCreateIfMissing);
}

} // namespace Kernix::Service
