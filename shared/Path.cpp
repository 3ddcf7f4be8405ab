#include "shared/Path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/regex.hpp>

#include "platform/kernix/Exception.h"
#include "platform/nep/Nep.h"
#include "shared/HostLayout.h"
#include "shared/TavError.h"
#include "shared/TavMsgFmt.h"
#include "types/TavReplica.h"

const std::string Path::dirSep = "/";

namespace {

struct RootPatterns {
   explicit RootPatterns(std::string r)
      : root(std::move(r))
   {
      // The root without its trailing separator, escaped for the regex; the
      // separators after it may repeat.
      std::string base = root.substr(0, root.size() - 1);
      std::string escaped;
      for (char c : base) {
         if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            escaped.push_back('\\');
         }
         escaped.push_back(c);
      }
      emptyBracket = boost::regex("\\[\\] *" + escaped + "/+([^\\[\\]/]+)/*(.*)", boost::regex::perl);
      bare = boost::regex(" *" + escaped + "/+([^\\[\\]/]+)/*(.*)", boost::regex::perl);
   }
   std::string root;
   boost::regex emptyBracket;
   boost::regex bare;
};

RootPatterns*& Patterns()
{
   // The host layout's volumes folder: "/kvol/volumes/" on a real host, the
   // same folder below the host root where one is set.
   static RootPatterns* patterns = new RootPatterns(TavShared::HostLayout::VolumesDir() + "/");
   return patterns;
}

const boost::regex& BracketPattern()
{
   static const boost::regex* re = new boost::regex("\\[([^\\[\\]]+)\\] /*(.*)", boost::regex::perl);
   return *re;
}

struct NfsCache {
   std::mutex lock;
   std::map<std::string, bool> byDatastore;
};

NfsCache& Nfs()
{
   static NfsCache* cache = new NfsCache();
   return *cache;
}

bool IsDotName(const std::string& s) { return s == "." || s == ".."; }

TavError QueryIsNfs(const std::string& fullpath, bool& isNfs)
{
   Nep_KvolAttributes* rec = nullptr;
   if (Nep_GetKVOLAttributes(fullpath.c_str(), &rec) < 0) {
      return TavError::NewErrno(errno);
   }
   isNfs = std::strncmp(reinterpret_cast<const char*>(rec) + 1, "NFS", 3) == 0;
   std::free(rec);
   return TavError::NONE;
}

} // namespace

std::string Path::VolumesRoot() { return Patterns()->root; }

std::set<std::string> Path::MountedDatastores()
{
   std::set<std::string> out;
   std::error_code ec;
   for (const auto& entry : std::filesystem::directory_iterator(VolumesRoot(), ec)) {
      std::error_code ec2;
      if (entry.is_directory(ec2)) {
         out.insert(entry.path().filename().string());
      }
   }
   return out;
}

void Path::SetVolumesRoot(const std::string& root)
{
   std::string r = root.empty() ? "/" : root;
   if (r.back() != '/') {
      r.push_back('/');
   }
   RootPatterns* old = Patterns();
   Patterns() = new RootPatterns(r);
   // Paths parsed concurrently may still read the old patterns; a start-up
   // setting is worth one leaked object.
   (void)old;
}

namespace {
// What a file name and a whole path may hold on the host (NAME_MAX and
// PATH_MAX less its NUL): a longer one could never be made, so it is refused
// as a bad argument before any file is touched.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4095;
} // namespace

Path::Path()
   : _errMsg("Invalid (never initialized) path")
{}

Path::Path(const std::string& datastore, const std::string& relpath, std::optional<bool> isNfs)
   : _datastore(datastore),
     _relpath(relpath),
     _isNfs(isNfs)
{
   ValidatePath();
}

Path::Path(const std::string& text, std::optional<bool> isNfs)
   : _isNfs(isNfs)
{
   ParseBracketDsPath(text, _datastore, _relpath);
   ValidatePath();
}

void Path::ValidatePath()
{
   KERNIX_ASSERT(_errMsg.empty());
   if (_datastore.empty()) {
      _errMsg = "Invalid datastore.  Cannot be empty.";
   } else if (_datastore.find(dirSep[0]) != std::string::npos) {
      _errMsg = "Invalid datastore " + _datastore + ".  Cannot contain '/'.";
   } else if (_datastore.find('\0') != std::string::npos) {
      _errMsg = "Invalid datastore.  Cannot contain NUL.";
   } else if (IsDotName(_datastore)) {
      _errMsg = "Invalid datastore " + _datastore + ".  Cannot be '.' or '..'.";
   }

   if (!_relpath.empty()) {
      const char sep = dirSep[0];
      size_t out = 0;
      bool prevSep = true;
      for (size_t i = 0; i < _relpath.size(); ++i) {
         const char c = _relpath[i];
         if (!(c == sep && prevSep)) {
            _relpath[out++] = c;
         }
         prevSep = (c == sep);
      }
      if (out > 0 && _relpath[out - 1] == sep) {
         --out;
      }
      _relpath.resize(out);
   }

   if (_errMsg.empty()) {
      if (_relpath.find('\0') != std::string::npos) {
         _errMsg = "Invalid path.  Cannot contain NUL.";
      } else {
         size_t start = 0;
         while (start <= _relpath.size() && !_relpath.empty()) {
            size_t end = _relpath.find(dirSep[0], start);
            if (end == std::string::npos) {
               end = _relpath.size();
            }
            if (IsDotName(_relpath.substr(start, end - start))) {
               _errMsg = "Invalid path " + _relpath + ".  Cannot contain '.' or '..' components.";
               break;
            }
            if (end - start > kMaxNameBytes) {
               _errMsg = "Invalid path.  A name of " + std::to_string(end - start) + " bytes is longer than " +
                         std::to_string(kMaxNameBytes) + ".";
               break;
            }
            start = end + 1;
         }
      }
   }
   if (_errMsg.empty() && _datastore.size() > kMaxNameBytes) {
      _errMsg = "Invalid datastore.  A name of " + std::to_string(_datastore.size()) + " bytes is longer than " +
                std::to_string(kMaxNameBytes) + ".";
   }
   _fullpath = VolumesRoot() + _datastore + dirSep + _relpath;
   if (_errMsg.empty() && _fullpath.size() > kMaxPathBytes) {
      _errMsg = "Invalid path.  " + std::to_string(_fullpath.size()) + " bytes are longer than " +
                std::to_string(kMaxPathBytes) + ".";
   }
}

TavError Path::GetError() const
{
   if (_errMsg.empty()) {
      return TavError::NONE;
   }
   return TavError::New().Comment(_errMsg);
}

std::string Path::Datastore() const
{
   KERNIX_ASSERT(_errMsg.empty());
   return _datastore;
}

std::string Path::RelPath() const
{
   KERNIX_ASSERT(_errMsg.empty());
   return _relpath;
}

std::string Path::FullPath() const
{
   KERNIX_ASSERT(_errMsg.empty() && !_fullpath.empty());
   return _fullpath;
}

std::string Path::BracketPath() const
{
   KERNIX_ASSERT(_errMsg.empty());
   return "[] " + _fullpath;
}

std::string Path::Basename() const
{
   KERNIX_ASSERT(_errMsg.empty());
   const size_t pos = _relpath.rfind(dirSep[0]);
   return pos == std::string::npos ? _relpath : _relpath.substr(pos + 1);
}

Path Path::Dirname() const
{
   KERNIX_ASSERT(_errMsg.empty());
   const size_t pos = _relpath.rfind(dirSep[0]);
   const std::string parent = (pos == std::string::npos || pos == 0) ? std::string() : _relpath.substr(0, pos);
   return Path(_datastore, parent, _isNfs);
}

Path Path::Join(const std::string& component) const
{
   KERNIX_ASSERT(_errMsg.empty());
   return Path(_datastore, _relpath + dirSep + component, _isNfs);
}

TavError Path::IsValidDiskPath() const
{
   if (!_errMsg.empty()) {
      return TavError::New().Comment(_errMsg);
   }
   const std::string base = Basename();
   if (base.empty()) {
      return TavError::New().Comment("Disk path can't be empty!");
   }
   static const std::string kExt = ".zimg";
   if (base.size() > kExt.size() && base.compare(base.size() - kExt.size(), kExt.size(), kExt) == 0) {
      return TavError::NONE;
   }
   return TavError::New().Comment("Disk path basename is not of the form '*.zimg'!");
}

TavError Path::ValidateDatastoreName(const std::string& name)
{
   const Path root(name, std::string());
   if (root.IsValid())
      return TavError::NONE;
   return TavError::NewTav(TavErrorCode::InvalidArgument).Comment("%1", root.ErrorMessage());
}

TavError Path::ParseBracketDsPath(const std::string& text, std::string& datastore, std::string& relpath)
{
   const RootPatterns* p = Patterns();
   boost::smatch m;
   if (!boost::regex_match(text, m, p->emptyBracket) && !boost::regex_match(text, m, BracketPattern()) &&
       !boost::regex_match(text, m, p->bare)) {
      return TavError::New().Comment("Cannot parse path %1", text);
   }
   datastore = m[1].str();
   relpath = m[2].str();
   if (relpath.empty()) {
      relpath = dirSep;
   }
   return TavError::NONE;
}

TavError Path::StripExtension(const std::string& name, std::string& out)
{
   static const boost::regex* re = new boost::regex("(.*)\\.[^\\.]+", boost::regex::perl);
   boost::smatch m;
   if (!boost::regex_match(name, m, *re)) {
      return TavError::New().Comment("Cannot parse path %1", name);
   }
   if (!m[1].matched) {
      return TavError::New().Comment("Couldn't match pattern for path %1", name);
   }
   out = m[1].str();
   return TavError::NONE;
}

bool Path::operator==(const Path& other) const
{
   const bool valid = _errMsg.empty();
   const bool otherValid = other._errMsg.empty();
   if (valid != otherValid) {
      return false;
   }
   return !valid || _fullpath == other._fullpath;
}

TavError Path::IsOnNFSDatastore(bool& isNfs) const
{
   KERNIX_ASSERT(_errMsg.empty());
   if (_isNfs.has_value()) {
      isNfs = *_isNfs;
      return TavError::NONE;
   }
   NfsCache& cache = Nfs();
   {
      std::lock_guard<std::mutex> g(cache.lock);
      auto it = cache.byDatastore.find(_datastore);
      if (it != cache.byDatastore.end()) {
         isNfs = it->second;
         _isNfs = it->second;
         return TavError::NONE;
      }
   }
   bool answer = false;
   TavError err = QueryIsNfs(_fullpath, answer);
   if (err) {
      return err.Comment("While getting KVOL attributes for '%1'", TavMsgFmt(*this));
   }
   isNfs = answer;
   _isNfs = answer;
   std::lock_guard<std::mutex> g(cache.lock);
   cache.byDatastore.emplace(_datastore, answer);
   return TavError::NONE;
}

Kernix::Ref<Tav::Replica::HostFilePathLocation> Path::ToLocation() const
{
   KERNIX_ASSERT(_errMsg.empty());
   Kernix::Ref<Tav::Replica::HostFilePathLocation> loc(new Tav::Replica::HostFilePathLocation());
   loc->hostDatastoreUUID = _datastore;
   loc->hostPathname = _relpath;
   return loc;
}

Path Path::FromLocation(const Tav::Replica::Location* location)
{
   const auto* file = dynamic_cast<const Tav::Replica::HostFilePathLocation*>(location);
   if (file == nullptr) {
      Path invalid("", "");
      return invalid;
   }
   return Path(file->hostDatastoreUUID, file->hostPathname);
}
